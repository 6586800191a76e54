#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuilletEngine/SpeakerReader.hpp"

namespace quillet {

// The decisions of the active-speaker watcher: which application holds the call, when a full search is
// due and when only the remembered elements are read again, and when a change is reported. It sees the
// system only through World and is used from one queue.
class SpeakerTracker {
public:
    struct RunningApp {
        std::string id;
        std::int32_t pid = 0;
    };

    struct World {
        // The running applications that some reader claims.
        std::function<std::vector<RunningApp>()> running;
        std::function<std::vector<SpeakerNode>(const RunningApp&)> windows;
        // Switches the application's tree on the first time; true exactly then.
        std::function<bool(const RunningApp&)> prepare;
        // Seconds on a clock that never goes back.
        std::function<double()> now;
    };

    using OnChange = std::function<void(const std::string& app, const std::vector<std::string>& names)>;

    SpeakerTracker(SpeakerReaders readers, World world, OnChange onChange);

    // One step of the schedule; returns the delay in seconds until the next.
    double tick();

private:
    struct Meeting {
        RunningApp app;
        std::function<std::optional<std::vector<std::string>>()> refresh;
    };
    struct Published {
        std::string app;
        std::vector<std::string> names;
    };

    double scan(double startedAt);
    void publish(const std::string& app, std::vector<std::string> names, double at);
    double pollDelay(double at) const;

    SpeakerReaders readers_;
    World world_;
    OnChange onChange_;
    std::optional<Meeting> meeting_;
    double nextScan_ = 0;
    double earliestScan_ = 0;
    double lastChange_ = 0;
    std::optional<Published> last_;
};

}  // namespace quillet
