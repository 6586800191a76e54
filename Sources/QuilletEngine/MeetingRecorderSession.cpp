#include "QuilletEngine/MeetingRecorderSession.hpp"

#include <algorithm>
#include <limits>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/HostClock.hpp"
#include "QuilletEngine/Meter.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/RecorderEvents.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace quillet {

namespace {

constexpr auto meterEvery = std::chrono::milliseconds(100);

const vocalith::AppLogger& logger() {
    static const vocalith::AppLogger log("MeetingRecorderSession");
    return log;
}

constexpr double forever = std::numeric_limits<double>::infinity();

}  // namespace

std::int64_t MeetingRecorderSession::millisecondsAt(double hostTime) const {
    return static_cast<std::int64_t>(std::max(0.0, (hostTime - startedAtHost_) * 1000));
}

std::int64_t MeetingRecorderSession::elapsedMs() const {
    return millisecondsAt(HostClock::now());
}

std::vector<SpeechTracker::Interval> MeetingRecorderSession::notCaptured(ClockedTrack& track,
                                                                         const Loss& loss) const {
    // Silence the track holds for want of audio is none of the meeting's where the capture was lost
    // meanwhile (however short), or where a server held audio back for an engine that did not read and
    // could not keep it all. Other silence is the meeting's: an application that played nothing, a source
    // that starts late or hands over seconds at a time.
    std::vector<SpeechTracker::Interval> spans;
    for (const auto& silence : track.silences()) {
        const double from = startedAtHost_ + static_cast<double>(silence.from) / ClockedTrack::trackRate;
        const double to = startedAtHost_ + static_cast<double>(silence.to) / ClockedTrack::trackRate;
        const bool lost = std::any_of(loss.spans.begin(), loss.spans.end(), [&](const auto& span) {
            return span.first < to && from < span.second;
        });
        if (lost || silence.unkept) spans.push_back({silence.from / 16, silence.to / 16});
    }
    return spans;
}

MeetingRecorderSession::MeetingRecorderSession(const std::filesystem::path& dir,
                                               std::optional<std::string> appBundleID, bool screenNames,
                                               SideWatchers watchers, LiveRecognizerLoader liveRecognizer)
    : dir_(dir),
      appBundleID_(std::move(appBundleID)),
      startedAt_(Clock::now()),
      startedAtHost_(HostClock::now()),
      mic_("mic", dir),
      system_("system", dir),
      micTrack_(mic_, startedAtHost_),
      systemTrack_(system_, startedAtHost_),
      screenNames_(screenNames),
      watchers_(std::move(watchers)),
      live_(startedAt_, std::move(liveRecognizer)),
      micCapture_(std::make_unique<MicCapture>()) {}

MeetingRecorderSession::~MeetingRecorderSession() {
    // Capture stops before the tracks it pushes into go away.
    micCapture_->stop();
    if (tap_) tap_->stop();
    live_.stop();
}

void MeetingRecorderSession::start(const std::optional<std::string>& micDeviceUID,
                                   std::function<void()> onDone) {
    onDone_ = std::move(onDone);
    micCapture_->start(
        micDeviceUID,
        [this](const std::vector<float>& samples, double rate, double hostTime) {
            onMic(samples, rate, hostTime);
        },
        [this](bool connected, std::chrono::steady_clock::time_point at) {
            onConnection(Source::mic, connected, at);
        });
    startSystem();
    // The meter counts from here, not from the session's creation: a start that took longer than a
    // period must not open with a burst of stale ticks, nor a "levels" line before "started".
    meterStart_ = std::chrono::steady_clock::now();
    scheduleMeter(1);
    if (watchers_.speakers) {
        speakers_ = watchers_.speakers(dir_, startedAt_);
        if (speakers_) speakers_->start();
    }
    if (screenNames_ && watchers_.screenNames) {
        shots_ = watchers_.screenNames(dir_, startedAt_, appBundleID_);
        if (shots_) shots_->start();
    }
    Output::line(SimpleEvent{
        "started", systemCaptured_ ? std::nullopt : std::optional<std::string>("system audio unavailable")});
}

void MeetingRecorderSession::startSystem() {
    auto tap = std::make_unique<ProcessTap>();
    const auto handler = [this](const ProcessTap::Buffer& buffer) { onSystem(buffer); };
    const auto connection = [this](bool connected, std::chrono::steady_clock::time_point at) {
        onConnection(Source::system, connected, at);
    };
    try {
        tap->start(appBundleID_, handler, connection);
    } catch (const ProcessTap::Failure& first) {
        // Whatever the failed attempt made is released before the next one.
        tap->stop();
        bool started = false;
        if (appBundleID_) {
            try {
                tap->start(std::nullopt, handler, connection);
                started = true;
            } catch (const ProcessTap::Failure&) {
                tap->stop();
            }
        }
        if (!started) {
            Output::line(SimpleEvent{"error", "System audio capture failed: " + first.description()});
            return;
        }
    }
    tap_ = std::move(tap);
    systemCaptured_ = true;
    // A restart that reached the server ends a loss.
    systemLost_.since.reset();
    if (!systemLost_.spans.empty() && systemLost_.spans.back().second == forever) {
        systemLost_.spans.back().second = HostClock::now();
    }
}

void MeetingRecorderSession::onConnection(Source source, bool connected,
                                          std::chrono::steady_clock::time_point at) {
    // On the capture's own thread, the one that pushes into the track. The host clock and the steady
    // clock are both the monotonic clock.
    if (connected) (source == Source::mic ? micTrack_ : systemTrack_).resumedAt(HostClock::seconds(at));
    queue_.async([this, source, connected, at] {
        if (finished_) return;
        // A stall is noticed seconds after the last block, the end of what was captured.
        const auto ago =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
        std::int64_t atMs = std::max<std::int64_t>(0, elapsedMs() - std::max<std::int64_t>(0, ago.count()));
        const bool mic = source == Source::mic;
        Loss& loss = mic ? micLost_ : systemLost_;
        if (connected == !loss.since) return;
        // The events of a track follow one another.
        atMs = std::max(atMs, loss.lastEventMs);
        loss.lastEventMs = atMs;
        if (connected) {
            loss.since.reset();
            if (!loss.spans.empty()) loss.spans.back().second = HostClock::seconds(at);
        } else {
            loss.since = atMs;
            loss.spans.push_back({HostClock::seconds(at), forever});
        }
        if (!mic) systemCaptured_ = connected;
        Output::line(
            CaptureEvent{connected ? "capture-restored" : "capture-lost", mic ? "mic" : "system", atMs});
    });
}

void MeetingRecorderSession::restartSystem() {
    queue_.async([this] {
        if (finished_) return;
        if (tap_) tap_->stop();
        tap_.reset();
        systemCaptured_ = false;
        startSystem();
        Output::line(SimpleEvent{"system-restarted", std::nullopt});
    });
}

void MeetingRecorderSession::scheduleMeter(std::int64_t tick) {
    // Timed from the meter's start, so that late ticks do not push every later one back; ticks that
    // the queue was too busy to run are skipped rather than run in a burst.
    const auto now = std::chrono::steady_clock::now();
    tick = std::max<std::int64_t>(tick, (now - meterStart_) / meterEvery + 1);
    queue_.asyncAfter(meterStart_ + tick * meterEvery - now, [this, tick] {
        if (finished_) return;
        meterTick();
        scheduleMeter(tick + 1);
    });
}

void MeetingRecorderSession::meterTick() {
    Meter::tick(mic_, system_, micSpeech_, systemSpeech_, elapsedMs(),
                [](const auto& event) { Output::line(event); });
    // A disk that refuses samples does not stop the recording, but the application hears of it once.
    for (TrackWriter* writer : {&mic_, &system_}) {
        std::optional<std::string> failure;
        {
            std::lock_guard guard(writer->lock());
            failure = writer->takeFailureLocked();
        }
        if (failure) Output::line(SimpleEvent{"error", *failure});
    }
    for (ClockedTrack* track : {&micTrack_, &systemTrack_}) {
        if (auto report = track->takeReport()) Output::line(SimpleEvent{"error", *report});
    }
}

MeetingRecorderSession::Clock::time_point MeetingRecorderSession::capturedAt(TrackWriter& writer) const {
    std::int64_t total = 0;
    {
        std::lock_guard guard(writer.lock());
        total = writer.totalSamplesLocked();
    }
    return startedAt_ + std::chrono::microseconds(total * 1'000'000 / 16'000);
}

void MeetingRecorderSession::onMic(const std::vector<float>& samples, double rate, double hostTime) {
    const auto out = micTrack_.push(samples, 1, rate, hostTime);
    const auto at = capturedAt(mic_);
    if (live_.enabled()) live_.mic().append(out, at, live_.startedAt());
}

void MeetingRecorderSession::onSystem(const ProcessTap::Buffer& buffer) {
    const auto out = systemTrack_.push(buffer.samples, buffer.channels, buffer.sampleRate, buffer.hostTime);
    const auto at = capturedAt(system_);
    if (live_.enabled()) live_.system().append(out, at, live_.startedAt());
}

void MeetingRecorderSession::finish() {
    queue_.async([this] { finishNow(); });
}

void MeetingRecorderSession::finishNow() {
    if (finished_.exchange(true)) return;
    // Whatever happens from here, the command waiting for the finish is let go: a finish that threw
    // on the queue would otherwise leave the recording running with nobody to end it.
    struct Done {
        std::function<void()>& onDone;
        ~Done() {
            if (onDone) onDone();
        }
    } done{onDone_};
    // A neighbour that fails to stop must not keep the tracks from being finished.
    const auto stopping = [](const char* what, const auto& step) {
        try {
            step();
        } catch (const std::exception& error) {
            logger().error(std::string("Stopping ") + what + " failed: " + error.what());
        }
    };
    // Live lines are cancelled, not waited for: a transcription under way must not hold up "finished".
    stopping("live lines", [&] { live_.cancel(); });
    if (speakers_) stopping("the active-speaker watcher", [&] { speakers_->stop(); });
    if (shots_) stopping("the screen-name watcher", [&] { shots_->stop(); });
    stopping("the microphone", [&] { micCapture_->stop(); });
    if (tap_) stopping("system audio", [&] { tap_->stop(); });

    // One clock for the files, the duration and the spans: the tracks' own.
    const double now = HostClock::now();
    const std::int64_t durationMs = millisecondsAt(now);
    micSpeech_.close(durationMs);
    systemSpeech_.close(durationMs);
    micTrack_.pad(now);
    systemTrack_.pad(now);
    // Neither track runs past the finish, but one may end a sample short of the other by rounding: the
    // two files line up sample for sample, to the end.
    const std::int64_t length = std::max(micTrack_.length(), systemTrack_.length());
    micTrack_.padToLength(length);
    systemTrack_.padToLength(length);

    // Both tracks are finished even when one fails, so that neither is left in pieces without need;
    // a failed track keeps its chunks.
    std::optional<std::filesystem::path> micPath, systemPath;
    std::string failure;
    for (auto [writer, path] : {std::pair{&mic_, &micPath}, std::pair{&system_, &systemPath}}) {
        try {
            *path = writer->finish();
        } catch (const std::exception& error) {
            if (failure.empty()) failure = error.what();
        }
    }
    if (micPath && systemPath) {
        Output::line(FinishedEvent{micPath->string(), systemPath->string(), durationMs,
                                   micSpeech_.intervals(), systemSpeech_.intervals(), systemCaptured_,
                                   notCaptured(micTrack_, micLost_), notCaptured(systemTrack_, systemLost_)});
    } else {
        finalizeFailure_ = "Could not finalise recording: " + failure;
        Output::line(SimpleEvent{"error", *finalizeFailure_});
    }
}

std::optional<std::string> MeetingRecorderSession::finalizeFailure() const {
    // Read after onDone_, which ran on the queue after the write.
    return finalizeFailure_;
}

}  // namespace quillet
