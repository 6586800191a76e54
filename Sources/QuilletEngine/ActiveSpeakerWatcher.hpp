#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Platform/Accessibility/Desktop.hpp"
#include "QuilletEngine/SpeakerEvent.hpp"
#include "QuilletEngine/SpeakerReader.hpp"
#include "QuilletEngine/SpeakerTracker.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace quillet {

// Watches the call applications for who is shown talking, on a serial queue of its own, and reports
// each change. Switches the applications' trees on when it first meets them and off again when it
// stops. Made with create() or toFile(); start() and stop() may be called from any thread, including
// the watcher's own queue (an event handler, say).
class ActiveSpeakerWatcher : public std::enable_shared_from_this<ActiveSpeakerWatcher> {
public:
    using Clock = std::chrono::system_clock;
    using OnEvent = std::function<void(const SpeakerEvent&)>;

    // Idle until start(); `onEvent` is called on the watcher's queue.
    static std::shared_ptr<ActiveSpeakerWatcher> create(
        Clock::time_point startedAt, SpeakerReaders readers, OnEvent onEvent,
        std::shared_ptr<platform::accessibility::Desktop> desktop = platform::accessibility::systemDesktop());

    // A watcher over the default readers that appends its events to "speakers.jsonl" in `folder`; none
    // when this process may not read other applications or the file cannot be opened for writing.
    static std::shared_ptr<ActiveSpeakerWatcher> toFile(
        const std::filesystem::path& folder, Clock::time_point startedAt,
        std::shared_ptr<platform::accessibility::Desktop> desktop = platform::accessibility::systemDesktop());

    ~ActiveSpeakerWatcher();
    ActiveSpeakerWatcher(const ActiveSpeakerWatcher&) = delete;
    ActiveSpeakerWatcher& operator=(const ActiveSpeakerWatcher&) = delete;

    // Whole milliseconds of `elapsed`, truncated toward zero (the "t" of an event).
    static std::int64_t milliseconds(Clock::duration elapsed);

    // Starts polling and returns at once.
    void start();
    // Ends polling, reports a closing event when names were showing, switches back off what it turned
    // on, and returns when done. A scan still running two seconds after the call is abandoned.
    void stop();

private:
    struct Private {};

public:
    ActiveSpeakerWatcher(Private, Clock::time_point startedAt, SpeakerReaders readers, OnEvent onEvent,
                         std::shared_ptr<platform::accessibility::Desktop> desktop);

private:
    static void scheduleTick(const std::weak_ptr<ActiveSpeakerWatcher>& weak, double delaySeconds);
    void tick();
    void stopOnQueue();
    bool prepare(const SpeakerTracker::RunningApp& app);
    SpeakerTracker::World world();
    std::int64_t sinceStart() const;
    void emit(SpeakerEvent event);

    const Clock::time_point startedAt_;
    const SpeakerReaders readers_;
    const OnEvent onEvent_;
    const std::shared_ptr<platform::accessibility::Desktop> desktop_;

    // Set by stop() before it waits for the queue. A scan still running a grace period later (a slow or
    // hostile application) is abandoned: reads for the readers fail at once from then on, and what that
    // scan saw is not reported.
    struct StopDeadline;
    class StoppableElement;
    const std::shared_ptr<StopDeadline> stopDeadline_;

    // Touched only on the queue.
    bool running_ = false;
    // Shared so that a tick keeps it alive when an event handler stops the watcher inside that tick.
    std::shared_ptr<SpeakerTracker> tracker_;
    std::optional<SpeakerEvent> last_;
    std::set<std::int32_t> prepared_;
    std::vector<std::pair<platform::accessibility::ElementRef, std::string>> turnedOn_;

    // Last, so that it is destroyed (and its worker joined) before the state its jobs use.
    vocalith::SerialQueue queue_{"app.quillet.engine.speakers"};
};

}  // namespace quillet
