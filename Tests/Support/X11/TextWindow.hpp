#pragma once

#include <string>
#include <vector>

namespace quillet::test {

// A window on a test display that shows lines of large text, with the class, title and process that a
// call application's window would carry.
class TextWindow {
public:
    struct Label {
        int x = 0, y = 0;  // the text's baseline start
        std::string text;
        bool large = false;  // a heading far taller than a name label
    };
    TextWindow(const std::string& display, int width, int height, const std::string& className,
               const std::string& title, const std::vector<Label>& labels, int x = 0, int y = 0);
    ~TextWindow();
    TextWindow(const TextWindow&) = delete;
    TextWindow& operator=(const TextWindow&) = delete;

    bool ready() const { return ready_; }

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
    bool ready_ = false;
};

}  // namespace quillet::test
