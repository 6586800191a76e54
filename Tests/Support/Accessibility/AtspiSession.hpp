#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::test {

// A real accessibility bus for one test process: a virtual X display, a private session bus (on which
// the accessibility bus launcher is started on demand) and a small GTK window whose application name,
// title and labels the test chooses. DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process point at them,
// so it must run before anything in the process first touches the accessibility bus. When a piece is
// missing, skipReason() says which and nothing is left running.
class AtspiSession {
public:
    AtspiSession(const std::string& appName, const std::string& windowTitle, const std::vector<std::string>& labels);
    ~AtspiSession();
    AtspiSession(const AtspiSession&) = delete;
    AtspiSession& operator=(const AtspiSession&) = delete;

    const std::string& skipReason() const { return skipReason_; }

private:
    void stop();

    std::string skipReason_;
    // The environment as it was, put back at the end.
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
    std::vector<pid_t> groups_;  // each child leads a process group of its own
    int windowInput_ = -1;
};

}  // namespace quillet::test
