#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillet {

// A watcher that writes a side file of a recording (who is speaking, the names the call window shows).
class SideWatcher {
public:
    virtual ~SideWatcher() = default;
    virtual void start() = 0;
    // Returns when the watcher has stopped; does not fail.
    virtual void stop() = 0;
};

// How a recording makes its side watchers. Each maker returns nothing when its watcher cannot run (no
// permission, the file cannot be opened); an empty maker makes none.
struct SideWatchers {
    using Clock = std::chrono::system_clock;

    // "speakers.jsonl" in the folder.
    std::function<std::unique_ptr<SideWatcher>(const std::filesystem::path& dir, Clock::time_point startedAt)> speakers;
    // "screen-names.jsonl" in the folder, preferring the given application's window.
    std::function<std::unique_ptr<SideWatcher>(const std::filesystem::path& dir, Clock::time_point startedAt,
                                               const std::optional<std::string>& preferred)>
        screenNames;

    // The desktop's own: the active-speaker watcher and the call window's screen names.
    static SideWatchers installed();
};

}  // namespace quillet
