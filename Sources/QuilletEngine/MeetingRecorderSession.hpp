#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuilletEngine/ClockedTrack.hpp"
#include "QuilletEngine/LiveTranscriber.hpp"
#include "QuilletEngine/MicCapture.hpp"
#include "QuilletEngine/ProcessTap.hpp"
#include "QuilletEngine/SideWatchers.hpp"
#include "QuilletEngine/SpeechTracker.hpp"
#include "QuilletEngine/TrackWriter.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace quillet {

// One recording: the microphone and the call's audio as two clocked, chunked tracks on one host clock,
// the level meter and speech intervals, the side watchers and live lines, finished into mic.wav and
// system.wav. Meter ticks, restarts and the finish run on the queue "app.quillet.engine.record".
class MeetingRecorderSession {
  public:
    using Clock = std::chrono::system_clock;

    MeetingRecorderSession(const std::filesystem::path& dir, std::optional<std::string> appBundleID,
                           bool screenNames, SideWatchers watchers = SideWatchers::installed(),
                           LiveRecognizerLoader liveRecognizer = defaultLiveRecognizer());
    ~MeetingRecorderSession();
    MeetingRecorderSession(const MeetingRecorderSession&) = delete;
    MeetingRecorderSession& operator=(const MeetingRecorderSession&) = delete;

    // Starts capture, meter and watchers and prints "started"; `onDone` runs once the session finished.
    void start(const std::optional<std::string>& micDeviceUID, std::function<void()> onDone);
    void restartSystem();
    // Safe to call any number of times, from any thread; only the first has an effect.
    void finish();
    void startLive() { live_.start(); }

    // After the finish: why the tracks could not be finished, if they could not.
    std::optional<std::string> finalizeFailure() const;

  private:
    void startSystem();
    void scheduleMeter(std::int64_t tick);
    void meterTick();
    void finishNow();
    void onMic(const std::vector<float>& samples, double rate, double hostTime);
    void onSystem(const ProcessTap::Buffer& buffer);
    // A track's capture was lost (its sound server went away or stopped delivering) or came back, at
    // `at` (from the capture's own thread).
    enum class Source { mic, system };
    void onConnection(Source source, bool connected, std::chrono::steady_clock::time_point at);
    Clock::time_point capturedAt(TrackWriter& writer) const;
    // Milliseconds since the start on the host clock, the clock of the tracks: every time the session
    // prints counts on it.
    std::int64_t millisecondsAt(double hostTime) const;
    std::int64_t elapsedMs() const;
    struct Loss;
    // The spans of the finished event, in milliseconds.
    std::vector<SpeechTracker::Interval> notCaptured(ClockedTrack& track, const Loss& loss) const;

    std::filesystem::path dir_;
    std::optional<std::string> appBundleID_;
    Clock::time_point startedAt_;
    double startedAtHost_;
    TrackWriter mic_;
    TrackWriter system_;
    ClockedTrack micTrack_;
    ClockedTrack systemTrack_;
    SpeechTracker micSpeech_{0.012f, 600};
    SpeechTracker systemSpeech_{0.012f, 600};
    bool screenNames_;
    SideWatchers watchers_;
    LiveTranscriber live_;
    std::function<void()> onDone_;
    std::chrono::steady_clock::time_point meterStart_;
    // Touched on the queue (and at the start, before the control reader and signal watcher exist).
    bool systemCaptured_ = false;
    // Since when each track's capture has been lost, its last capture event, and the host times
    // [from, to) it was lost in (to infinite while it is).
    struct Loss {
        std::optional<std::int64_t> since;
        std::int64_t lastEventMs = 0;
        std::vector<std::pair<double, double>> spans;
    };
    Loss micLost_, systemLost_;
    std::atomic<bool> finished_{false};
    std::optional<std::string> finalizeFailure_;
    std::unique_ptr<SideWatcher> speakers_;
    std::unique_ptr<SideWatcher> shots_;
    std::unique_ptr<MicCapture> micCapture_;
    std::unique_ptr<ProcessTap> tap_;
    // Last: destroyed first, so that no queued job outlives the fields it uses.
    vocalith::SerialQueue queue_{"app.quillet.engine.record"};
};

}  // namespace quillet
