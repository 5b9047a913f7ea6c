#include <windows.h>

#include "base/window.h"

namespace base {

void showWindow(Window w) {
    HWND hwnd = static_cast<HWND>(w.native);
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
}

void hideWindow(Window w) { ShowWindow(static_cast<HWND>(w.native), SW_HIDE); }

}  // namespace base
