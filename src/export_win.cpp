// The names an output folder takes on Windows.
#include <windows.h>

#include "base/sys.h"
#include "base/win.h"
#include "export_os.h"

namespace exports::os {

base::Status nameFits(std::string_view, std::string_view name, std::string_view path) {
    // Every file system Windows writes to (NTFS, FAT, exFAT, ReFS) takes names of 255 UTF-16 units.
    if (base::win::wide(name).size() > 255)
        return base::fail(base::sys::sysError("open", path, ERROR_FILENAME_EXCED_RANGE));
    return {};
}

}  // namespace exports::os
