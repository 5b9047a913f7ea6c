// The program's presence on the desktop outside its window: message boxes and the per-user
// registration of the tessary-nest:// protocol.
#pragma once

#include <string_view>

#include "base/error.h"

namespace desktop {

// An opaque owner window (HWND on Windows, GtkWindow* on Linux); nullptr for none.
using WindowHandle = void*;

// Shows an information box with the title and text and returns when the user closes it. May be
// called from any thread.
void messageBox(WindowHandle owner, std::string_view title, std::string_view text);

// Registers the tessary-nest:// protocol for the current user so that a link starts this program
// with the link as its first argument.
base::Status registerProtocol();

}  // namespace desktop
