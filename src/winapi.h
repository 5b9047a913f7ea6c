// Operations on the desktop shell: opening a file or address with the program the user chose for
// it (Windows: the shell's "open" verb; Linux: the desktop's default handler through GIO), writing
// a shortcut, and telling the desktop that the program's icon and associations changed.
#pragma once

#include <string_view>

#include "base/error.h"

namespace winapi {

// Opens the path or address with its associated program and returns without waiting for it.
base::Status shellOpen(std::string_view target);

// The same as shellOpen; the name the printing's PDF viewer starts from.
inline base::Status openURL(std::string_view target) { return shellOpen(target); }

// Writes the shortcut file `shortcut` that starts `target` in the target's folder, creating the
// shortcut's folder first. Windows: a shell link, written with COM set up (and balanced) on the
// calling thread. Linux: a desktop entry that also names the program as the tessary-nest://
// handler.
base::Status createShortcut(std::string_view shortcut, std::string_view target);

// Tells the desktop that the program's icon and file associations changed; failures are ignored.
// Linux: refreshes the desktop's caches of handlers and of the hicolor icons.
void iconsChanged(std::string_view program);

}  // namespace winapi
