/*
 * Wraps the vision backend library's C table in C++ types. A Screen owns one display handle from
 * openDisplay until its destructor closes it. Window listing, capture and text recognition each
 * call into the table and turn its callbacks or its malloc'd buffer into vectors. They throw
 * VisionError when the table reports failure.
 */
#include "Platform/Vision/Screen.hpp"

#include <cstdlib>

#include "Platform/Backend/BackendTable.hpp"
#include "Platform/Vision/VisionBackendApi.h"

namespace platform::vision {

namespace {

// The static makes setenv run only on the first call, before the table is opened; the final 0
// leaves an existing value in place.
const QuilletVisionBackendV1& backend() {
    // The recogniser's parallel loops leave their threads spinning on every core; on a busy machine a
    // page then takes seconds instead of a fraction of one. The thread library reads this when the
    // backend loads it, so it must be set before; a user's own setting wins.
    static const bool limited = setenv("OMP_THREAD_LIMIT", "1", 0) == 0;
    (void)limited;
    return openBackendTable<QuilletVisionBackendV1>(QUILLET_VISION_BACKEND_FILE, QUILLET_VISION_BACKEND_SYMBOL,
                                                    QUILLET_VISION_BACKEND_ABI);
}

std::optional<std::string> text(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::unique_ptr<Screen> Screen::open() {
    void* display = backend().openDisplay();
    if (display == nullptr) return nullptr;
    return std::unique_ptr<Screen>(new Screen(display));
}

Screen::Screen(void* display) : display_(display) {}

// Every Screen holds a non-null display, since open returns nothing when openDisplay fails.
Screen::~Screen() { backend().closeDisplay(display_); }

std::vector<Window> Screen::windows() {
    std::vector<Window> windows;
    // A capture-less lambda converts to the C callback type, and the vector travels through the
    // context pointer. Texts are copied into optionals inside the callback because the backend's
    // strings live only that long.
    const auto onWindow = [](void* context, const QuilletWindowV1* source) {
        Window window;
        window.id = source->id;
        window.frame = {static_cast<double>(source->x), static_cast<double>(source->y),
                        static_cast<double>(source->width), static_cast<double>(source->height)};
        window.isOnScreen = source->onScreen != 0;
        window.title = text(source->title);
        window.className = text(source->className);
        window.processIdentifier = source->pid;
        static_cast<std::vector<Window>*>(context)->push_back(std::move(window));
    };
    if (backend().listWindows(display_, &windows, onWindow) != 1) throw VisionError("The window list could not be read");
    return windows;
}

GreyImage Screen::capture(const Window& window, std::int32_t width, std::int32_t height) {
    std::uint8_t* pixels = backend().captureWindow(display_, window.id, width, height);
    if (pixels == nullptr) throw VisionError("The window could not be captured");
    GreyImage image{width, height, {}};
    // The backend's buffer holds width × height grey bytes with stride width. It is copied and
    // then released with free because the backend allocated it with malloc.
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    std::free(pixels);
    return image;
}

// Opening a display and closing it at once is the whole test; the temporary Screen's destructor
// releases it.
bool screenCaptureAllowed() {
    const auto screen = Screen::open();
    return screen != nullptr;
}

std::vector<RecognizedText> recognizeText(const GreyImage& image) {
    // A 10 × 10 image must carry exactly 100 pixels; any other count is refused here, before the
    // backend reads the buffer.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
        throw VisionError("The image has no pixels to read");
    }
    std::vector<RecognizedText> lines;
    const auto onLine = [](void* context, const char* line, double x, double y, double width, double height,
                           float confidence) {
        static_cast<std::vector<RecognizedText>*>(context)->push_back({line, {x, y, width, height}, confidence});
    };
    if (backend().recognizeText(image.pixels.data(), image.width, image.height, &lines, onLine) != 1) {
        throw VisionError("Text recognition is not available: the recogniser or its English data is missing");
    }
    return lines;
}

}  // namespace platform::vision
