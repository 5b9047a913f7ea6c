#!/usr/bin/env bash
# The Debian package of a built Linux program, checked against the program's own install:
#   tests/package/check_deb.sh PROGRAM
# packs PROGRAM (scripts/package deb), installs the package with dpkg into a throw-away root and
# compares every installed path, its type, mode and content with what PROGRAM's own install puts
# into another throw-away root; then removes the package and checks that nothing of it is left
# while the shared data folder that its installation made stays.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 PROGRAM" >&2; exit 2; }
program=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
export PATH=$PATH:/usr/sbin:/sbin  # dpkg looks for ldconfig and start-stop-daemon
umask 022

tmp=$(mktemp -d /tmp/ombrel-check-deb.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else unshare --map-root-user -- "$@"; fi; }

# Every path under ROOT but the subtrees given after it: type, mode, path, and the checksum of a
# file or the target of a link.
listing() {
  local root=$1
  shift
  local prune=()
  for p in "$@"; do prune+=(-path "./$p" -prune -o); done
  (cd "$root" && find . -mindepth 1 "${prune[@]}" -printf '%y %m %P\n') | sort |
    while read -r type mode path; do
      case "$type" in
        f) echo "$type $mode $path $(sha256sum <"$root/$path" | cut -d' ' -f1)" ;;
        l) echo "$type $mode $path -> $(readlink "$root/$path")" ;;
        *) echo "$type $mode $path" ;;
      esac
    done
}

# Drops the data root DATA from inside ROOT (where the install's root places it), with the
# folders that only led to it.
drop_data_root() {
  local inside="$1/${2#/}"
  rm -rf "$inside"
  inside=$(dirname "$inside")
  while [ "$inside" != "$1" ] && rmdir "$inside" 2>/dev/null; do inside=$(dirname "$inside"); done
}

version=$(sed -nE 's/^#define OMBREL_VERSION "([^"]+)"$/\1/p' "$(dirname "$program")/version_config.h")
[ -n "$version" ] || { echo "no version beside $program" >&2; exit 1; }

# 1. The package.
deb=$("$source_dir/scripts/package" deb --fast "$program" "$tmp/out")
[ -f "$deb" ] || { echo "no package made" >&2; exit 1; }
[ "$(dpkg-deb -f "$deb" Package)" = tessary-nesting ] || fail "Package is $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is $(dpkg-deb -f "$deb" Version), the build's $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
# The packages named in Depends, without their versions.
names=$(sed -E 's/ *\([^)]*\)//g; s/, */\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libcups2 libacl1 acl; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './conffiles'; then
  fail "the package has conffiles, which dpkg -r would leave behind"
fi

# 2. The program's own install into a root of its own (the start at log-on chosen, as packed).
ref=$tmp/ref refdata=$tmp/refdata
mkdir -p "$ref" "$refdata"
as_root env OMBREL_INSTALL_ROOT="$ref" ProgramData="$refdata" XDG_DATA_HOME="$refdata/user" \
  timeout 120 "$program" --install --autostart </dev/null >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; echo "the program's install failed" >&2; exit 1; }
shared="$ref/${refdata#/}/Tessary"
[ -d "$shared" ] || shared=$refdata/Tessary
[ -d "$shared" ] || { echo "the program's install made no data root" >&2; exit 1; }
getfacl -cp "$shared" 2>/dev/null | grep -v '^$' >"$tmp/acl.ref"
drop_data_root "$ref" "$refdata"
listing "$ref" >"$tmp/ref.txt"
grep -q "^f 755 opt/tessary-nesting/ombrel " "$tmp/ref.txt" || fail "the install made no program /opt/tessary-nesting/ombrel"
# The root is only where the files are staged: no installed file may name it.
if hits=$(grep -rlF "$ref" "$ref"); then fail "installed files name the staging root: $hits"; fi

# 3. dpkg into a throw-away root: the package's files are exactly that footprint.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
  as_root dpkg --root="$root" --log="$tmp/dpkg.log" --force-script-chrootless --force-depends "$@"
}
dpkg_root -i "$deb" >"$tmp/dpkg-i.log" 2>&1 || { cat "$tmp/dpkg-i.log"; fail "dpkg -i failed"; }
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' tessary-nesting 2>/dev/null || true)
[ "$status" = installed ] || fail "after dpkg -i the package is '$status'"
listing "$root" var/lib/dpkg var/lib/tessary >"$tmp/deb.txt"
# Folders that only hold dpkg's database and the data root are not part of the footprint.
grep -vxE 'd [0-7]+ var(/lib)?' "$tmp/deb.txt" >"$tmp/deb-files.txt" || true
grep -vxE 'd [0-7]+ var(/lib)?' "$tmp/ref.txt" >"$tmp/ref-files.txt" || true
if ! diff -u "$tmp/ref-files.txt" "$tmp/deb-files.txt" >"$tmp/diff.txt"; then
  fail "the package's files differ from the program's install (- install, + package):"
  cat "$tmp/diff.txt"
fi
[ "$(wc -l <"$tmp/ref-files.txt")" -ge 5 ] || fail "the footprint is only $(wc -l <"$tmp/ref-files.txt") paths"

# The shared data folder, made as the program's install makes it.
if [ -d "$root/var/lib/tessary" ]; then
  getfacl -cp "$root/var/lib/tessary" 2>/dev/null | grep -v '^$' >"$tmp/acl.deb"
  diff -u "$tmp/acl.ref" "$tmp/acl.deb" || fail "the package's data root has other rights than the program's"
  echo kept >"$root/var/lib/tessary/account.json"
else
  fail "the package made no data root /var/lib/tessary"
fi

# 4. dpkg -r leaves none of the package's paths, and keeps the users' data.
dpkg_root -r tessary-nesting >"$tmp/dpkg-r.log" 2>&1 || { cat "$tmp/dpkg-r.log"; fail "dpkg -r failed"; }
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' tessary-nesting 2>/dev/null || true)
[ "$status" = not-installed ] || [ -z "$status" ] || fail "after dpkg -r the package is '$status'"
while read -r _ _ path _; do
  if [ -e "$root/$path" ] || [ -L "$root/$path" ]; then fail "dpkg -r left $path"; fi
done <"$tmp/ref-files.txt"
left=$(listing "$root" var/lib/dpkg var/lib/tessary | grep -vxE 'd [0-7]+ var(/lib)?' || true)
[ -z "$left" ] || fail "after dpkg -r the root still holds: $left"
[ "$(cat "$root/var/lib/tessary/account.json" 2>/dev/null)" = kept ] || fail "dpkg -r touched the data root"

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "package $(basename "$deb"): $(wc -l <"$tmp/ref-files.txt") paths as the program installs them; removed without a trace"
