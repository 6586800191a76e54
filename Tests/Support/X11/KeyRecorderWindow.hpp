#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillet::test {

// A mapped window on a test display that holds the keyboard focus and records the keys it receives.
class KeyRecorderWindow {
public:
    explicit KeyRecorderWindow(const std::string& display);
    ~KeyRecorderWindow();
    KeyRecorderWindow(const KeyRecorderWindow&) = delete;
    KeyRecorderWindow& operator=(const KeyRecorderWindow&) = delete;

    bool ready() const { return display_ != nullptr; }
    // Events as "press v ctrl", "release Control_L": direction, key symbol name, and "ctrl" when the
    // Control modifier was down. Collects what arrives within `wait`.
    std::vector<std::string> events(std::chrono::milliseconds wait);
    // Grabs a key (by symbol name, with any modifiers) for this client, as a desktop's own shortcut
    // would hold it, so that another client's grab of it is refused.
    bool grabKey(const std::string& symbol);

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

}  // namespace quillet::test
