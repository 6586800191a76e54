/*
 * Opens its own connection to the named X display, maps a plain window that asks for key and
 * structure events, and gives it the input focus once it is mapped. events() then drains that
 * connection for a set time and turns each key press or release into a line of text. grabKey()
 * takes a key on the root window for this connection. If the display cannot be opened, display_
 * stays null and ready() reports false.
 */
#include "Support/X11/KeyRecorderWindow.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace quillet::test {

namespace {
Display* asDisplay(void* display) { return static_cast<Display*>(display); }
}  // namespace

KeyRecorderWindow::KeyRecorderWindow(const std::string& name) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    display_ = display;
    const int screen = DefaultScreen(display);
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 400, 300, 0, 0,
                                  WhitePixel(display, screen));
    XSelectInput(display, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window_);
    // Focus can only go to a viewable window, so the constructor blocks until the server reports
    // the window mapped.
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XSetInputFocus(display, window_, RevertToParent, CurrentTime);
    // XSync makes sure the focus change has reached the server before a test starts sending keys.
    XSync(display, False);
}

KeyRecorderWindow::~KeyRecorderWindow() {
    if (display_ != nullptr) XCloseDisplay(asDisplay(display_));
}

std::vector<std::string> KeyRecorderWindow::events(std::chrono::milliseconds wait) {
    std::vector<std::string> seen;
    Display* display = asDisplay(display_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polls every 10 ms until the deadline and drains everything pending each time, so events from
    // the whole wait are collected.
    while (std::chrono::steady_clock::now() < deadline) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            // Index 0 gives the unshifted symbol, so the V key reads as "v" whatever the
            // modifiers.
            const KeySym symbol = XLookupKeysym(&event.xkey, 0);
            const char* name = XKeysymToString(symbol);
            std::string line = event.type == KeyPress ? "press " : "release ";
            line += name != nullptr ? name : "?";
            if ((event.xkey.state & ControlMask) != 0) line += " ctrl";
            seen.push_back(line);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
}

bool KeyRecorderWindow::grabKey(const std::string& symbol) {
    Display* display = asDisplay(display_);
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(symbol.c_str()));
    // A code of 0 means the symbol name is unknown or no key on the keyboard produces it.
    if (code == 0) return false;
    XGrabKey(display, code, AnyModifier, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    // The sync ensures the grab is in place before the caller makes another client try the same
    // key.
    XSync(display, False);
    return true;
}

}  // namespace quillet::test
