// The Windows tray's record and its seam for tests: what the tray hands to the shell, field by
// field, and a way to see it instead of the shell.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tray.h"

namespace tray {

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

}  // namespace tray
