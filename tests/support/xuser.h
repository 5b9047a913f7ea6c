// A person at the X display, for the Linux tests of the program's own boxes: finds a shown
// top-level window by its title and presses keys in it through the XTEST extension.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// Waits up to `limit` for a shown top-level window titled exactly `title` on $DISPLAY, gives it the
// keyboard and presses `keys` together (X key names, held in order and let go in reverse, e.g.
// {"Alt_L", "y"} for a button's mnemonic), and again each second while the window stays. Answers
// the empty text once the window is gone after a press, else what went wrong.
std::string pressInWindow(const std::string& title, const std::vector<std::string>& keys,
                          std::chrono::milliseconds limit);

}  // namespace testsupport
