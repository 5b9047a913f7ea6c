#!/usr/bin/python3
"""What an independent compound-file reader (python3-olefile) finds in the sample compound files:
the streams under the root with their sizes and CRC-32s, and the summary information's
application name. Writes the table that qid_test compares our reader with.

    tests/qid/olefile_expect.py                 print the table
    tests/qid/olefile_expect.py --write         rewrite tests/qid/fixture_expect.inc
    tests/qid/olefile_expect.py --check         fail when the committed table differs
"""
import os
import struct
import sys
import zlib

import olefile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "fixtures", "ole"))
TABLE = os.path.join(HERE, "fixture_expect.inc")
SUMMARY = "\x05SummaryInformation"


def literal(text):
    """A C++ string literal of the UTF-8 bytes: printable ASCII as it is, the rest in octal."""
    out = []
    for b in text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text:
        c = chr(b)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def app_name(ole):
    """The application name as raw bytes (8-bit strings) or UTF-8 (UTF-16 strings), without
    trailing zero characters; None when the set has no property 18."""
    if not ole.exists(SUMMARY):
        return None
    value = ole.getproperties(SUMMARY).get(18)
    if value is None:
        return None
    raw = value if isinstance(value, bytes) else value.encode("utf-8")
    return raw.rstrip(b"\0")


def row(name):
    path = os.path.join(FIXTURES, name)
    try:
        ole = olefile.OleFileIO(path)
    except Exception:  # olefile refuses it: our reader must refuse it too
        return "    {%s, false, {}, false, {}}," % literal(name)
    streams = []
    for kid in ole.root.kids:  # sorted by name
        if kid.entry_type != olefile.STGTY_STREAM:
            continue
        data = ole.openstream([kid.name]).read()
        streams.append("{%s, %d, 0x%08X}" % (literal(kid.name), len(data), zlib.crc32(data)))
    app = app_name(ole)
    has_summary = ole.exists(SUMMARY)
    app_text = "std::nullopt" if app is None else literal(app)
    lines = ["    {%s," % literal(name), "     true,", "     {"]
    lines += ["         %s," % s for s in streams]
    lines += ["     },", "     %s," % ("true" if has_summary else "false"), "     %s}," % app_text]
    return "\n".join(lines)


def table():
    lines = ["// Made by tests/qid/olefile_expect.py from what python3-olefile reads in the sample files.",
             "// file, opens, root streams (name, size, CRC-32) in name order, has summary information, app name"]
    lines += [row(n) for n in sorted(os.listdir(FIXTURES))]
    return "\n".join(lines) + "\n"


def main():
    text = table()
    if "--write" in sys.argv:
        with open(TABLE, "w", encoding="utf-8") as f:
            f.write(text)
    elif "--check" in sys.argv:
        with open(TABLE, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("fixture_expect.inc differs from what olefile reads: run with --write and review")
        print("fixture_expect.inc matches olefile")
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
