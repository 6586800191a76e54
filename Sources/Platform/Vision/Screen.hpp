#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::vision {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// A top-level window of the desktop session, as the window system describes it.
struct Window {
    std::uint64_t id = 0;
    Rect frame;  // in points (a point is a pixel here)
    bool isOnScreen = false;
    std::optional<std::string> title;
    std::optional<std::string> className;  // the application's window class
    std::int32_t processIdentifier = 0;    // 0 when the window does not say
};

// An 8-bit grey image, rows top to bottom.
struct GreyImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// One recognised line, its box normalised to the image (0 to 1, origin at the top left).
struct RecognizedText {
    std::string text;
    Rect boundingBox;
    float confidence = 0;
};

class VisionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The screen of the desktop session ($DISPLAY). Not thread-safe.
class Screen {
public:
    // None when no display can be reached. Throws platform::BackendUnavailable without the backend.
    static std::unique_ptr<Screen> open();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Front to back. Throws VisionError when the window list cannot be read.
    std::vector<Window> windows();
    // One window alone, scaled to the given size. Throws VisionError when it cannot be read.
    GreyImage capture(const Window& window, std::int32_t width, std::int32_t height);

private:
    explicit Screen(void* display);
    void* display_;
};

// Whether this process may read the screen: a display session is reachable. Never prompts.
bool screenCaptureAllowed();

// The text lines of an image, in reading order. Throws VisionError when the recogniser or its English
// data cannot be loaded.
std::vector<RecognizedText> recognizeText(const GreyImage& image);

}  // namespace platform::vision
