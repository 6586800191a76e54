// The only code that sees Xlib: synthesized keys through XTest, and every key watched through XInput 2
// raw events, with passive grabs in synchronous mode for keys whose presses may have to be held back.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <vector>

#include "Platform/Input/InputBackendApi.h"

namespace {

std::atomic<int> lastErrorCode{0};

// Xlib's default handler ends the process on any protocol error; a refused grab is an answer here.
int recordError(Display*, XErrorEvent* error) {
    lastErrorCode = error->error_code;
    return 0;
}

struct Handle {
    Display* display = nullptr;
    std::atomic<bool> lost{false};  // the connection broke; Xlib then answers every call at once
    int xiOpcode = -1;
    int wake[2] = {-1, -1};
    std::set<unsigned> grabbed;
    std::set<unsigned> grabbedDown;  // grabbed keys now held, to tell a repeat from a first press
    std::set<unsigned> down;         // other keys now held: a release is reported once, and only after a press
};

// Xlib's own handlers print a line and end the process when the server goes away; here that ends the
// watch (an end event) or fails the call, and the engine reports it in its own way.
int quietIOError(Display*) { return 0; }

void markLost(Display*, void* handle) { static_cast<Handle*>(handle)->lost = true; }

void* openDisplay() {
    XSetErrorHandler(&recordError);
    XSetIOErrorHandler(&quietIOError);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    auto* handle = new Handle;
    handle->display = display;
    XSetIOErrorExitHandler(display, &markLost, handle);
    if (pipe2(handle->wake, O_CLOEXEC | O_NONBLOCK) != 0) handle->wake[0] = handle->wake[1] = -1;
    return handle;
}

void closeDisplay(void* opaque) {
    auto* handle = static_cast<Handle*>(opaque);
    if (handle == nullptr) return;
    XCloseDisplay(handle->display);
    if (handle->wake[0] >= 0) close(handle->wake[0]);
    if (handle->wake[1] >= 0) close(handle->wake[1]);
    delete handle;
}

int canPost(void* opaque) {
    auto* handle = static_cast<Handle*>(opaque);
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(handle->display, &event, &error, &major, &minor) ? 1 : 0;
}

int canWatch(void* opaque) {
    auto* handle = static_cast<Handle*>(opaque);
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(handle->display, "XInputExtension", &opcode, &event, &error)) return 0;
    int major = 2, minor = 1;  // raw events reach every client from 2.1 on, whoever holds a grab
    if (XIQueryVersion(handle->display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return 0;
    handle->xiOpcode = opcode;
    return 1;
}

uint32_t keycodeFor(void* opaque, uint32_t keysym) {
    auto* handle = static_cast<Handle*>(opaque);
    return XKeysymToKeycode(handle->display, static_cast<KeySym>(keysym));
}

int postKey(void* opaque, uint32_t keycode, int down) {
    auto* handle = static_cast<Handle*>(opaque);
    if (keycode < 8 || keycode > 255) return 0;
    if (!XTestFakeKeyEvent(handle->display, keycode, down ? True : False, CurrentTime)) return 0;
    XSync(handle->display, False);
    return handle->lost ? 0 : 1;
}

int startWatching(void* opaque, const uint32_t* keycodes, size_t count) {
    auto* handle = static_cast<Handle*>(opaque);
    if (handle->xiOpcode < 0 && !canWatch(opaque)) return 0;
    Display* display = handle->display;
    const Window root = DefaultRootWindow(display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    lastErrorCode = 0;
    XISelectEvents(display, root, &mask, 1);
    // Held keys then repeat as presses alone, which is how a repeat is told from a new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    for (size_t i = 0; i < count; ++i) {
        if (keycodes[i] < 8 || keycodes[i] > 255) continue;
        XGrabKey(display, static_cast<int>(keycodes[i]), AnyModifier, root, False, GrabModeAsync, GrabModeSync);
        handle->grabbed.insert(keycodes[i]);
    }
    XSync(display, False);
    return lastErrorCode == 0 && !handle->lost ? 1 : 0;
}

uint32_t symbolOf(Display* display, unsigned keycode) {
    if (keycode < 8 || keycode > 255) return 0;
    return static_cast<uint32_t>(XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0));
}

void nextKeyEvent(void* opaque, QuilletKeyEventV1* out) {
    auto* handle = static_cast<Handle*>(opaque);
    Display* display = handle->display;
    *out = QuilletKeyEventV1{QUILLET_KEY_EVENT_END, 0, 0, 0};
    for (;;) {
        while (!handle->lost && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyPress && handle->grabbed.contains(event.xkey.keycode)) {
                const bool repeat = !handle->grabbedDown.insert(event.xkey.keycode).second;
                *out = QuilletKeyEventV1{QUILLET_KEY_EVENT_GRABBED, symbolOf(display, event.xkey.keycode), 1,
                                         repeat ? 1 : 0};
                return;
            }
            // While a held-back press keeps the grab, its release comes to the grabber instead of as a raw
            // event; after a let-through press it comes raw. Whichever arrives first stands for it.
            if (event.type == KeyRelease && handle->grabbedDown.erase(event.xkey.keycode) > 0) {
                *out = QuilletKeyEventV1{QUILLET_KEY_EVENT_RAW, symbolOf(display, event.xkey.keycode), 0, 0};
                return;
            }
            if (event.type != GenericEvent || event.xcookie.extension != handle->xiOpcode) continue;
            if (!XGetEventData(display, &event.xcookie)) continue;
            const int type = event.xcookie.evtype;
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            const auto keycode = static_cast<unsigned>(raw->detail);
            const bool down = type == XI_RawKeyPress;
            const bool isKey = type == XI_RawKeyPress || type == XI_RawKeyRelease;
            bool repeat = (raw->flags & XIKeyRepeat) != 0;
            XFreeEventData(display, &event.xcookie);
            if (!isKey) continue;
            if (handle->grabbed.contains(keycode)) {
                if (down || handle->grabbedDown.erase(keycode) == 0) continue;  // the grab's own event stands for the press
            } else if (down) {
                repeat = !handle->down.insert(keycode).second || repeat;
            } else if (handle->down.erase(keycode) == 0) {
                continue;
            }
            *out = QuilletKeyEventV1{QUILLET_KEY_EVENT_RAW, symbolOf(display, keycode), down ? 1 : 0, repeat ? 1 : 0};
            return;
        }
        if (handle->lost) return;
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {handle->wake[0], POLLIN, 0}};
        const int ready = poll(fds, handle->wake[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) continue;
        if (handle->wake[0] >= 0 && (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    }
}

void decide(void* opaque, int swallow) {
    auto* handle = static_cast<Handle*>(opaque);
    XAllowEvents(handle->display, swallow ? AsyncKeyboard : ReplayKeyboard, CurrentTime);
    XFlush(handle->display);
}

void interrupt(void* opaque) {
    auto* handle = static_cast<Handle*>(opaque);
    if (handle->wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto written = write(handle->wake[1], &byte, 1);
    }
}

const QuilletInputBackendV1 table = {QUILLET_INPUT_BACKEND_ABI, &openDisplay, &closeDisplay, &canPost,
                                     &canWatch, &keycodeFor, &postKey, &startWatching, &nextKeyEvent,
                                     &decide, &interrupt};

}  // namespace

extern "C" __attribute__((visibility("default"))) const QuilletInputBackendV1* quillet_input_backend_v1(void) {
    return &table;
}
