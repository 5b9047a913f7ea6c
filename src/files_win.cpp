#include <windows.h>
#include <accctrl.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/format.h"
#include "base/sys.h"
#include "base/win.h"
#include "files.h"
#include "i18n.h"

namespace files {

namespace {

base::Error winError(DWORD code) { return base::Error(base::sys::errorText(code)); }

base::Error sysError(std::string_view op, std::string_view path, DWORD code) {
    return base::Error(base::format("%s %s: %s", op, path, base::sys::errorText(code)));
}

}  // namespace

base::Status grantUsersModify(std::string_view dir) {
    PSID users = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-545", &users)) return base::fail(winError(GetLastError()));
    std::wstring wdir = base::win::wide(dir);

    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    DWORD rc = GetNamedSecurityInfoW(wdir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     nullptr, nullptr, &sd);
    if (rc == ERROR_SUCCESS) {
        BOOL present = FALSE, defaulted = FALSE;
        if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) rc = GetLastError();
        else if (!present || !dacl) rc = ERROR_OBJECT_NOT_FOUND;
    }
    if (rc != ERROR_SUCCESS) {
        if (sd) LocalFree(sd);
        LocalFree(users);
        return base::fail(i18n::errorf("acl_read", dir, winError(rc)));
    }

    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = 0x1301BF;  // FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE
    ea.grfAccessMode = GRANT_ACCESS;
    ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ea.Trustee.pMultipleTrustee = nullptr;
    ea.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(users);

    PACL merged = nullptr;
    rc = SetEntriesInAclW(1, &ea, dacl, &merged);
    base::Status result;
    if (rc != ERROR_SUCCESS) {
        result = base::fail(i18n::errorf("acl_add", dir, winError(rc)));
    } else {
        rc = SetNamedSecurityInfoW(wdir.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                                   nullptr);
        if (rc != ERROR_SUCCESS) result = base::fail(i18n::errorf("acl_set", dir, winError(rc)));
    }
    if (merged) LocalFree(merged);
    LocalFree(sd);
    LocalFree(users);
    return result;
}

base::Status writeAtomic(std::string_view path, std::string_view data) {
    std::string tmp = tempName(path, std::chrono::system_clock::now());
    std::wstring wtmp = base::win::wide(tmp);
    base::win::Handle file(
        CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return base::fail(sysError("open", tmp, GetLastError()));
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr) || written == 0) {
            DWORD err = GetLastError();
            file.reset();
            DeleteFileW(wtmp.c_str());
            return base::fail(sysError("write", tmp, err));
        }
        done += written;
    }
    file.reset();
    if (!MoveFileExW(wtmp.c_str(), base::win::wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD err = GetLastError();
        DeleteFileW(wtmp.c_str());
        return base::fail(base::Error(base::format("rename %s %s: %s", tmp, path, base::sys::errorText(err))));
    }
    return {};
}

}  // namespace files
