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


}  // namespace files
