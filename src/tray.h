// The notification-area icon of the running copy: closing the window hides it there, a click
// brings it back, and its menu opens the window or quits the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#ifdef _WIN32
#include <span>
#include <string_view>
#endif

namespace tray {

class Tray {
public:
    // newTray: loads the icon and registers for taskbar re-creation. `onQuit` may be empty.
    static std::unique_ptr<Tray> create(std::function<void()> onQuit = {});
    virtual ~Tray() = default;

    // Shows the icon for the host window (HWND on Windows, GtkWindow* on Linux).
    virtual void add(void* window) = 0;
    // Removes the icon.
    virtual void remove() = 0;
    // Offered every message of the host window first (Windows; the Linux port watches the window's
    // close requests itself). True when handled, with the message's result in `result`.
    virtual bool hook(void* window, unsigned message, uintptr_t wParam, intptr_t lParam, intptr_t& result) = 0;
    // Ends the running copy: removes the icon and lets the window close for real.
    virtual void quit(void* window) = 0;
};

#ifdef _WIN32
namespace win {

struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The record that Shell_NotifyIconW takes (NOTIFYICONDATAW in its full size, 976 bytes on 64-bit
// Windows), field by field.
struct NotifyIconData {
    uint32_t CbSize;
    void* HWnd;
    uint32_t UID;
    uint32_t UFlags;
    uint32_t UCallbackMessage;
    void* HIcon;
    wchar_t SzTip[128];
    uint32_t DwState;
    uint32_t DwStateMask;
    wchar_t SzInfo[256];
    uint32_t UVersion;
    wchar_t SzInfoTitle[64];
    uint32_t DwInfoFlags;
    Guid GuidItem;
    void* HBalloonIcon;
};

// Puts a text into a fixed UTF-16 field with its terminating zero. A longer text is cut so that
// it and the zero fit, never between the two halves of a surrogate pair.
void putText(std::span<wchar_t> field, std::string_view text);

// The call through which the tray hands its record to the shell: Shell_NotifyIconW, unless a test
// puts its own in place to see what the tray sends. Returns the call it replaces; nullptr puts
// Shell_NotifyIconW back.
using NotifyCall = bool (*)(uint32_t message, const NotifyIconData& data);
NotifyCall setNotifyCall(NotifyCall call);

}  // namespace win
#else
// The icon's AppIndicator (AppIndicator*), null before the first `add`; tests look at its status
// and its menu through it.
void* indicatorOf(Tray& tray);
#endif

}  // namespace tray
