// Atomic replacement of files on Windows.
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "base/fs.h"
#include "base/sys.h"
#include "base/win.h"

namespace base::fs {

Status writeAtomic(std::string_view path, std::string_view data) {
    std::string tmp = tempName(path, std::chrono::system_clock::now());
    std::wstring wtmp = win::wide(tmp);
    win::Handle file(
        CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return fail(sys::sysError("open", tmp, GetLastError()));
    size_t done = 0;
    while (done < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr) || written == 0) {
            DWORD err = GetLastError();
            file.reset();
            DeleteFileW(wtmp.c_str());
            return fail(sys::sysError("write", tmp, err));
        }
        done += written;
    }
    file.reset();
    if (!MoveFileExW(wtmp.c_str(), win::wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DWORD err = GetLastError();
        DeleteFileW(wtmp.c_str());
        return fail(format("rename %s %s: %s", tmp, path, sys::errorText(err)));
    }
    return {};
}

}  // namespace base::fs
