#pragma once

#include <sys/types.h>

#include <string>

namespace quillet::test {

// A virtual X server of its own (Xvfb), started for one test and stopped with it.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is not installed or did not start; `why` says which.
    bool running() const { return !display_.empty(); }
    const std::string& why() const { return why_; }
    // ":N", for $DISPLAY.
    const std::string& display() const { return display_; }
    // Ends the server now, as a crash or a closed session would, and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};

}  // namespace quillet::test
