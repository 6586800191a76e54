/*
 * Builds the desktop's side watchers. Each maker asks a concrete watcher to open its file in the
 * recording folder. When that works, the maker wraps the watcher in a small adapter that forwards
 * start and stop through the SideWatcher interface. When it does not, the maker returns null, and
 * the recording runs without that side file.
 */
#include "QuilletEngine/SideWatchers.hpp"

#include "QuilletEngine/ActiveSpeakerWatcher.hpp"
#include "QuilletEngine/ScreenNameWatcher.hpp"

namespace quillet {

namespace {

// Adapter that forwards start and stop unchanged to the active-speaker watcher it holds.
class ActiveSpeakerSideWatcher : public SideWatcher {
public:
    explicit ActiveSpeakerSideWatcher(std::shared_ptr<ActiveSpeakerWatcher> watcher) : watcher_(std::move(watcher)) {}
    void start() override { watcher_->start(); }
    void stop() override { watcher_->stop(); }

private:
    std::shared_ptr<ActiveSpeakerWatcher> watcher_;
};

// Same forwarding for the screen-name watcher, which it owns alone.
class ScreenNamesSideWatcher : public SideWatcher {
public:
    explicit ScreenNamesSideWatcher(std::unique_ptr<ScreenNameWatcher> watcher) : watcher_(std::move(watcher)) {}
    void start() override { watcher_->start(); }
    void stop() override { watcher_->stop(); }

private:
    std::unique_ptr<ScreenNameWatcher> watcher_;
};

}  // namespace

SideWatchers SideWatchers::installed() {
    SideWatchers watchers;
    watchers.speakers = [](const std::filesystem::path& dir, Clock::time_point startedAt) -> std::unique_ptr<SideWatcher> {
        auto watcher = ActiveSpeakerWatcher::toFile(dir, startedAt);
        // A null watcher from toFile becomes a null SideWatcher rather than an adapter around
        // nothing, which the caller would dereference on start.
        if (!watcher) return nullptr;
        return std::make_unique<ActiveSpeakerSideWatcher>(std::move(watcher));
    };
    watchers.screenNames = [](const std::filesystem::path& dir, Clock::time_point startedAt,
                              const std::optional<std::string>& preferred) -> std::unique_ptr<SideWatcher> {
        auto watcher = ScreenNameWatcher::toFile(dir, startedAt, preferred);
        if (!watcher) return nullptr;
        return std::make_unique<ScreenNamesSideWatcher>(std::move(watcher));
    };
    return watchers;
}

}  // namespace quillet
