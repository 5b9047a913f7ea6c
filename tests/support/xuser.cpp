#include "support/xuser.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <thread>

namespace testsupport {

namespace {

using namespace std::chrono_literals;

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Windows come and go while we look; an error about one that is gone is no failure.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

std::string titleOf(Display* d, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 4096, False,
                           XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
        data) {
        out.assign(reinterpret_cast<const char*>(data), n);
        XFree(data);
    }
    if (!out.empty()) return out;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

// The topmost shown child of the root window with that title, or None.
Window findShown(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent = None, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return None;
    Window found = None;
    for (unsigned i = n; found == None && i-- > 0;) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && titleOf(d, kids[i]) == title)
            found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
}

// Raises the window, puts the pointer on it and gives it the keyboard, then presses the keys.
void press(Display* d, Window w, const std::vector<KeyCode>& codes) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, w, &a)) {
        XRaiseWindow(d, w);
        XTestFakeMotionEvent(d, DefaultScreen(d), a.x + a.width / 2, a.y + a.height / 2, CurrentTime);
        XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(100ms);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, 20);
    for (auto c = codes.rbegin(); c != codes.rend(); ++c) XTestFakeKeyEvent(d, *c, False, 20);
    XSync(d, False);
}

}  // namespace

std::string pressInWindow(const std::string& title, const std::vector<std::string>& keys,
                          std::chrono::milliseconds limit) {
    std::unique_ptr<Display, CloseDisplay> d(XOpenDisplay(nullptr));
    if (!d) return "cannot open the display";
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return "the display has no XTEST extension";
    std::vector<KeyCode> codes;
    for (const auto& k : keys) {
        KeySym sym = XStringToKeysym(k.c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
        if (code == 0) return "no key " + k + " on the display's keyboard";
        codes.push_back(code);
    }
    auto old = XSetErrorHandler(ignoreErrors);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string outcome = "no window \"" + title + "\" was shown";
    bool pressed = false;
    auto nextPress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        Window w = findShown(d.get(), title);
        if (w == None && pressed) {
            outcome.clear();
            break;
        }
        if (w != None && std::chrono::steady_clock::now() >= nextPress) {
            press(d.get(), w, codes);
            pressed = true;
            nextPress = std::chrono::steady_clock::now() + 1s;
            outcome = "the window \"" + title + "\" stayed after the keys were pressed";
        }
        std::this_thread::sleep_for(50ms);
    }
    XSetErrorHandler(old);
    return outcome;
}

}  // namespace testsupport
