/*
 * Opens its own connection to the display and creates a window at the given place and size. It
 * sets WM_CLASS (instance and class both className), WM_NAME, the UTF-8 _NET_WM_NAME, and
 * _NET_WM_PID to this process. It waits until the window can be drawn on and draws each label in
 * black, in a large or small Helvetica font. ready_ becomes true only once the labels have been
 * drawn and flushed. The connection stays open until destruction, so the window and its properties
 * remain on the display for the test's lifetime.
 */
#include "Support/X11/TextWindow.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace quillet::test {

TextWindow::TextWindow(const std::string& name, int width, int height, const std::string& className,
                       const std::string& title, const std::vector<Label>& labels, int x, int y) {
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) return;
    display_ = display;
    const int screen = DefaultScreen(display);
    window_ = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, 0, WhitePixel(display, screen));
    // XClassHint takes non-const char pointers, so the instance name gets its own writable copy.
    std::string instance = className;
    XClassHint hint{instance.data(), const_cast<char*>(className.c_str())};
    XSetClassHint(display, window_, &hint);
    XStoreName(display, window_, title.c_str());
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    // Xlib expects format-32 property data as an array of long, so the pid is widened to long
    // before it is passed.
    const long pid = getpid();
    XChangeProperty(display, window_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display, window_, ExposureMask | StructureNotifyMask);
    XMapWindow(display, window_);
    // A window wholly off the screen is mapped but never exposed.
    const bool visible = x < DisplayWidth(display, screen) && y < DisplayHeight(display, screen) && x + width > 0 &&
                         y + height > 0;
    // For example, x = -500 with width 400 gives x + width = -100, so the window is off screen and
    // the loop stops at MapNotify instead of waiting for an Expose that never comes.
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == Expose || (event.type == MapNotify && !visible)) break;
    }
    XFontStruct* small = XLoadQueryFont(display, "-adobe-helvetica-bold-r-normal--34-*-100-100-*-*-iso8859-1");
    XFontStruct* large = XLoadQueryFont(display, "-adobe-helvetica-bold-r-normal--*-240-*-*-*-*-iso8859-1");
    // The large font falls back to the small one; without the small font nothing is drawn and
    // ready() stays false.
    if (small == nullptr) return;
    GC gc = XCreateGC(display, window_, 0, nullptr);
    XSetForeground(display, gc, BlackPixel(display, screen));
    for (const Label& label : labels) {
        XFontStruct* font = label.large && large != nullptr ? large : small;
        XSetFont(display, gc, font->fid);
        XDrawString(display, window_, gc, label.x, label.y, label.text.c_str(), static_cast<int>(label.text.size()));
    }
    // XSync pushes the drawing requests to the server before the GC and fonts are freed.
    XSync(display, False);
    XFreeGC(display, gc);
    XFreeFont(display, small);
    if (large != nullptr) XFreeFont(display, large);
    ready_ = true;
}

TextWindow::~TextWindow() {
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace quillet::test
