#include "desktop.h"
// placeholder until the Linux desktop integration lands (not committed)
namespace desktop {
void messageBox(WindowHandle, std::string_view, std::string_view) {}
base::Status registerProtocol() { return base::fail("not yet"); }
}  // namespace desktop
