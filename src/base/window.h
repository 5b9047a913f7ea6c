// The one native window type: the program's top-level window as the areas see it (the owner of
// dialogs and message boxes, the window the tray restores). An HWND on Windows, a GtkWindow* on
// Linux, held opaquely so that portable headers carry no platform type.
#pragma once

namespace base {

struct Window {
    void* native = nullptr;  // HWND / GtkWindow*; null: no window

    explicit operator bool() const { return native != nullptr; }
    friend bool operator==(Window, Window) = default;
};

// Shows a hidden window, restores a minimised one, and brings it to the front.
void showWindow(Window w);
// Hides the window (it stays alive; showWindow brings it back).
void hideWindow(Window w);

}  // namespace base
