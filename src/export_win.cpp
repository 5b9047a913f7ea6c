// Staged files of an export package on Windows.
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "base/sys.h"
#include "base/utf8.h"
#include "base/win.h"
#include "export_os.h"

namespace exports::os {

base::Status nameFits(std::string_view, std::string_view name, std::string_view path) {
    // Every file system Windows writes to (NTFS, FAT, exFAT, ReFS) takes names of 255 UTF-16 units.
    if (base::win::wide(name).size() > 255)
        return base::fail(base::sys::sysError("open", path, ERROR_FILENAME_EXCED_RANGE));
    return {};
}

base::Status stage(const std::string& tmp, std::string_view data) {
    std::wstring wtmp = base::win::wide(tmp);
    // CREATE_NEW: never an existing file, nor through a link that stands under the name.
    base::win::Handle file(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return base::fail(base::sys::sysError("open", tmp, GetLastError()));
    const char* op = "write";
    DWORD err = 0;
    for (size_t done = 0; done < data.size() && !err;) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data() + done, chunk, &written, nullptr))
            err = GetLastError();
        else if (written == 0)
            err = ERROR_WRITE_FAULT;
        done += written;
    }
    if (!err && !FlushFileBuffers(file.get())) {
        op = "flush";
        err = GetLastError();
    }
    file.reset();
    if (!err) return {};
    DeleteFileW(wtmp.c_str());
    return base::fail(base::sys::sysError(op, tmp, err));
}

base::Status place(const std::string& tmp, const std::string& path) {
    if (MoveFileExW(base::win::wide(tmp).c_str(), base::win::wide(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return base::fail(base::format("rename %s %s: %s", tmp, path, base::sys::errorText(GetLastError())));
}

void discard(const std::string& tmp) {
    DeleteFileW(base::win::wide(tmp).c_str());
}

base::Status syncFolder(std::string_view) {
    return {};
}

}  // namespace exports::os
