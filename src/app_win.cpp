#include <windows.h>

#include "app.h"

namespace app {

void showWindow(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
}

}  // namespace app

namespace app {

void hideWindow(void* window) { ShowWindow(static_cast<HWND>(window), SW_HIDE); }

}  // namespace app
