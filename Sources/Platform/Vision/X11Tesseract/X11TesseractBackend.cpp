// The only code that sees Xlib's window capture and Tesseract: the windows on screen, one window's
// pixels, and the text lines in an image, behind the C table of VisionBackendApi.h.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <tesseract/capi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Vision/VisionBackendApi.h"

namespace {

// The code of the last X protocol error, shared by every display; callers set it to 0 before a
// request and test it after.
std::atomic<int> lastErrorCode{0};

// A window can vanish between listing and reading it; that is an answer, not a reason to end the process.
int recordError(Display*, XErrorEvent* error) {
    // Returning 0 lets Xlib carry on, and the caller learns of the failure from the recorded code.
    lastErrorCode = error->error_code;
    return 0;
}

// Displays whose connection broke. Xlib's own handlers would print a line and end the process, which
// during a recording is the recording's end; here the call under way fails instead.
std::mutex lostLock;
// Guarded by lostLock, since the exit handler runs on whichever thread met the broken connection.
std::set<Display*> lost;

// When this returns, Xlib calls the display's exit handler, markLost, instead of ending the
// process.
int quietIOError(Display*) { return 0; }

void markLost(Display* display, void*) {
    std::lock_guard guard(lostLock);
    lost.insert(display);
}

bool isLost(Display* display) {
    std::lock_guard guard(lostLock);
    return lost.contains(display);
}

void* openDisplay() {
    // These handlers are process-wide in Xlib and are set before connecting, so they already apply
    // to the new connection.
    XSetErrorHandler(&recordError);
    XSetIOErrorHandler(&quietIOError);
    Display* display = XOpenDisplay(nullptr);
    // The exit handler belongs to one connection, so it can only be set once opening has
    // succeeded.
    if (display != nullptr) XSetIOErrorExitHandler(display, &markLost, nullptr);
    return display;
}

void closeDisplay(void* opaque) {
    auto* display = static_cast<Display*>(opaque);
    if (display == nullptr) return;
    XCloseDisplay(display);
    std::lock_guard guard(lostLock);
    // The pointer leaves the lost set after closing, so a later display that reuses the same
    // address is not taken as broken.
    lost.erase(display);
}

// A property of 32-bit items (windows, cardinals); empty when absent.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // True here means no atom is created, because a missing atom means no window carries the
    // property.
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return values;
    // Asks for up to 65536 items. Xlib hands format-32 items back as longs, so they are read as
    // unsigned long whatever the size of long.
    if (XGetWindowProperty(display, window, property, 0, 65536, False, type, &actualType, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
}

std::string title(Display* display, Window window) {
    // The UTF-8 _NET_WM_NAME is tried first and XFetchName's WM_NAME is the fallback; an empty
    // string means neither was set.
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", True);
    if (netName != None) {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, netName, 0, 4096, False, utf8, &actualType, &format, &count, &after,
                               &data) == Success &&
            data != nullptr && format == 8) {
            // count is the number of 8-bit items, so the text is taken by length rather than up to
            // a terminator.
            std::string text(reinterpret_cast<const char*>(data), count);
            XFree(data);
            return text;
        }
        // A property of another format or type is freed and skipped in favour of WM_NAME.
        if (data != nullptr) XFree(data);
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        std::string text(name);
        XFree(name);
        return text;
    }
    return {};
}

int listWindows(void* opaque, void* context, QuilletWindowCallback onWindow) {
    auto* display = static_cast<Display*>(opaque);
    const Window root = DefaultRootWindow(display);
    XWindowAttributes screen{};
    // The root's size is kept for the on-screen test below.
    if (!XGetWindowAttributes(display, root, &screen)) return 0;
    // With a window manager its stacking list names the client windows; without one they are the root's
    // children. Both run back to front.
    std::vector<unsigned long> windows = cardinals(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (windows.empty()) {
        Window parent = 0, rootReturn = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count)) return 0;
        windows.assign(children, children + count);
        if (children != nullptr) XFree(children);
    }
    // Walking backwards gives front to back. Once the connection is lost the loop stops, and the
    // call returns 0 rather than passing a partial list as success.
    for (auto it = windows.rbegin(); it != windows.rend() && !isLost(display); ++it) {
        const Window window = *it;
        XWindowAttributes attributes{};
        // Reset before each request: a window destroyed since listing raises an error through
        // recordError and is skipped.
        lastErrorCode = 0;
        if (!XGetWindowAttributes(display, window, &attributes) || lastErrorCode != 0) continue;
        // Input-only windows have no pixels to capture.
        if (attributes.c_class == InputOnly) continue;
        int x = 0, y = 0;
        Window child = 0;
        // The window's origin in root coordinates, which is where it sits on the screen.
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        const std::string name = title(display, window);
        XClassHint hint{};
        std::string className, instanceName;
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_class != nullptr) className = hint.res_class;
            if (hint.res_name != nullptr) instanceName = hint.res_name;
            if (hint.res_class != nullptr) XFree(hint.res_class);
            if (hint.res_name != nullptr) XFree(hint.res_name);
        }
        const auto pid = cardinals(display, window, "_NET_WM_PID", XA_CARDINAL);
        QuilletWindowV1 entry{};
        entry.id = window;
        entry.x = x;
        entry.y = y;
        entry.width = attributes.width;
        entry.height = attributes.height;
        // Mapped, and not moved wholly off the screen.
        entry.onScreen = attributes.map_state == IsViewable && x < screen.width && y < screen.height &&
                                 x + attributes.width > 0 && y + attributes.height > 0
                             ? 1
                             : 0;
        // These pointers refer to strings local to this iteration, so they are valid only during
        // onWindow; empty strings are sent as NULL.
        entry.title = name.empty() ? nullptr : name.c_str();
        entry.className = className.empty() ? nullptr : className.c_str();
        entry.instanceName = instanceName.empty() ? nullptr : instanceName.c_str();
        // The first cardinal of _NET_WM_PID, or 0 when the window has none.
        entry.pid = pid.empty() ? 0 : static_cast<int32_t>(pid.front());
        onWindow(context, &entry);
    }
    return isLost(display) ? 0 : 1;
}

uint8_t* captureWindow(void* opaque, uint64_t window, int32_t width, int32_t height) {
    auto* display = static_cast<Display*>(opaque);
    // Refuses zero or negative sizes and caps the output at 16384 × 16384 bytes before any request
    // is made.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
    XWindowAttributes attributes{};
    lastErrorCode = 0;
    if (!XGetWindowAttributes(display, window, &attributes) || lastErrorCode != 0 || isLost(display)) return nullptr;
    if (attributes.width <= 0 || attributes.height <= 0) return nullptr;
    // The server gives only what is on the screen: a window over its edge is read in its visible part,
    // and the rest of the image is left blank.
    int rootX = 0, rootY = 0;
    Window child = 0;
    XWindowAttributes screen{};
    if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &rootX, &rootY, &child) ||
        !XGetWindowAttributes(display, attributes.root, &screen) || lastErrorCode != 0 || isLost(display)) {
        return nullptr;
    }
    // Example: an 800 × 600 window at rootX = -100, rootY = 50 on a 1920 × 1080 screen gives left
    // 100, top 0, right min(800, 2020) = 800 and bottom min(600, 1030) = 600. A 700 × 600 area is
    // then read from window column 100.
    const int left = std::max(0, -rootX), top = std::max(0, -rootY);
    const int right = std::min(attributes.width, screen.width - rootX);
    const int bottom = std::min(attributes.height, screen.height - rootY);
    // A window wholly off the screen has nothing to read.
    if (right <= left || bottom <= top) return nullptr;
    XImage* image = XGetImage(display, window, left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    // XSync makes any error from XGetImage arrive now, so lastErrorCode is current when it is
    // tested.
    XSync(display, False);
    if (image == nullptr || lastErrorCode != 0 || isLost(display)) {
        if (image != nullptr) XDestroyImage(image);
        return nullptr;
    }
    // Grey from the visual's colour masks, scaled to the asked size by nearest pixel.
    const auto shiftOf = [](unsigned long mask) {
        int shift = 0;
        while (mask != 0 && (mask & 1) == 0) {
            mask >>= 1;
            ++shift;
        }
        return shift;
    };
    const auto widthOf = [](unsigned long mask) {
        int bits = 0;
        for (; mask != 0; mask >>= 1) bits += static_cast<int>(mask & 1);
        return bits;
    };
    const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height)));
    if (out == nullptr) {
        XDestroyImage(image);
        return nullptr;
    }
    for (int32_t row = 0; row < height; ++row) {
        // Nearest-pixel scaling: for 400 rows out of a 600-row window, output row r reads source
        // row r × 600 / 400, so row 1 reads row 1 and row 2 reads row 3. The 64-bit product keeps
        // the multiplication from overflowing.
        const int sourceRow = static_cast<int>(static_cast<int64_t>(row) * attributes.height / height);
        for (int32_t column = 0; column < width; ++column) {
            const int sourceColumn = static_cast<int>(static_cast<int64_t>(column) * attributes.width / width);
            uint8_t& target = out[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)];
            // Source pixels outside the visible part become white.
            if (sourceColumn < left || sourceColumn >= right || sourceRow < top || sourceRow >= bottom) {
                target = 255;
                continue;
            }
            const unsigned long pixel = XGetPixel(image, sourceColumn - left, sourceRow - top);
            double channels[3] = {0, 0, 0};
            for (int c = 0; c < 3; ++c) {
                const int bits = widthOf(masks[c]);
                // A visual with no mask for a channel leaves that channel at 0.
                if (bits == 0) continue;
                channels[c] = static_cast<double>((pixel & masks[c]) >> shiftOf(masks[c])) / ((1ul << bits) - 1);
            }
            // These are the Rec. 601 luma weights; adding 0.5 rounds to the nearest grey level.
            const double grey = 0.299 * channels[0] + 0.587 * channels[1] + 0.114 * channels[2];
            target = static_cast<uint8_t>(grey * 255.0 + 0.5);
        }
    }
    XDestroyImage(image);
    return out;
}

int recognizeText(const uint8_t* pixels, int32_t width, int32_t height, void* context, QuilletTextLineCallback onLine) {
    if (pixels == nullptr || width <= 0 || height <= 0) return 0;
    // Each call creates, initialises and deletes its own recogniser, so no state carries over
    // between images.
    TessBaseAPI* api = TessBaseAPICreate();
    if (api == nullptr) return 0;
    // A null data path lets Tesseract use its default location; failing to load the English data
    // returns 0, which the header defines as the recogniser being unavailable.
    if (TessBaseAPIInit3(api, nullptr, "eng") != 0) {
        TessBaseAPIDelete(api);
        return 0;
    }
    // Name labels are scattered over a call window rather than laid out as a page.
    TessBaseAPISetPageSegMode(api, tesseract::PSM_SPARSE_TEXT);
    TessBaseAPISetVariable(api, "user_defined_dpi", "144");
    // Sends the recogniser's debug messages to /dev/null instead of the terminal.
    TessBaseAPISetVariable(api, "debug_file", "/dev/null");
    // One byte per pixel and a stride equal to the width, matching the buffer that captureWindow
    // returns.
    TessBaseAPISetImage(api, pixels, width, height, 1, width);
    int result = 1;
    if (TessBaseAPIRecognize(api, nullptr) != 0) {
        result = 0;
    } else if (TessResultIterator* lines = TessBaseAPIGetIterator(api)) {
        // The page iterator is the result iterator's own page view, so advancing it also advances
        // lines. A continue in the do-while jumps to that advance, so skipped lines do not stall
        // the loop.
        TessPageIterator* page = TessResultIteratorGetPageIterator(lines);
        do {
            char* text = TessResultIteratorGetUTF8Text(lines, tesseract::RIL_TEXTLINE);
            if (text == nullptr) continue;
            std::string line(text);
            TessDeleteText(text);
            // The recogniser ends each line with a line break of its own; the line's text has none.
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (line.empty()) continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!TessPageIteratorBoundingBox(page, tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
            // Tesseract's pixel box is divided by the image size: left 50 on a 500-pixel-wide
            // image becomes x = 0.1.
            onLine(context, line.c_str(), static_cast<double>(left) / width, static_cast<double>(top) / height,
                   static_cast<double>(right - left) / width, static_cast<double>(bottom - top) / height,
                   TessResultIteratorConfidence(lines, tesseract::RIL_TEXTLINE));
        } while (TessPageIteratorNext(page, tesseract::RIL_TEXTLINE));
        TessResultIteratorDelete(lines);
    }
    // The recogniser's data is released and the object deleted whether recognition succeeded or
    // failed.
    TessBaseAPIEnd(api);
    TessBaseAPIDelete(api);
    return result;
}

// The order follows the fields of QuilletVisionBackendV1, with the ABI number first.
const QuilletVisionBackendV1 table = {QUILLET_VISION_BACKEND_ABI, &openDisplay, &closeDisplay, &listWindows,
                                      &captureWindow, &recognizeText};

}  // namespace

// The one symbol this library exports. The table has static storage, so the returned pointer stays
// valid while the library is loaded.
extern "C" __attribute__((visibility("default"))) const QuilletVisionBackendV1* quillet_vision_backend_v1(void) {
    return &table;
}
