// Operations on the desktop shell: opening a file or address with the program the user chose for
// it (Windows: the shell's "open" verb; Linux: the desktop's default handler through GIO).
#pragma once

#include <string_view>

#include "base/error.h"

namespace winapi {

// Opens the path or address with its associated program and returns without waiting for it.
base::Status shellOpen(std::string_view target);

// The same as shellOpen; the name the printing's PDF viewer starts from.
inline base::Status openURL(std::string_view target) { return shellOpen(target); }

}  // namespace winapi
