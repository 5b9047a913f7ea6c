// The Windows host's seam for tests: the call through which `run` takes the next message.
#pragma once

#include <windows.h>

namespace wv::win {

// GetMessageW, unless a test puts its own in place to see how the loop takes a failure. Returns
// the call it replaces; nullptr puts GetMessageW back.
using GetMessageCall = BOOL(WINAPI*)(LPMSG msg, HWND hwnd, UINT first, UINT last);
GetMessageCall setGetMessage(GetMessageCall call);

}  // namespace wv::win
