#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "QuilletEngine/LiveTrack.hpp"

namespace quillet {

// A live caption: the whole utterance so far, or its last line.
struct LiveEvent {
    std::string id;
    std::string source;
    std::int64_t startMs = 0;
    std::string text;
    bool final = false;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("event", "live").field("id", id).field("source", source);
        json.field("startMs", static_cast<long long>(startMs)).field("text", text).field("final", final).endObject();
    }
};

// What live lines need of a recogniser: up to 12 s of 16 kHz audio in, plain text out; a failure is
// thrown. A transcription whose `stop` is requested may end early with an error.
class LiveRecognizer {
public:
    virtual ~LiveRecognizer() = default;
    virtual std::string transcribe(const std::vector<float>& samples, std::stop_token stop) = 0;
};

// Loads the recogniser once live lines are asked for; throws when it cannot.
using LiveRecognizerLoader = std::function<std::unique_ptr<LiveRecognizer>()>;

// The engine's batch recogniser, from the models folder, never downloading.
LiveRecognizerLoader defaultLiveRecognizer();

// Live transcription lines for the two sources of a recording (or a replay): one background thread
// loads the recogniser, then every 200 ms re-transcribes each source's growing utterance every 800 ms
// of new audio and once more at its end.
class LiveTranscriber {
public:
    using Clock = std::chrono::system_clock;

    explicit LiveTranscriber(Clock::time_point startedAt, LiveRecognizerLoader load = defaultLiveRecognizer());
    // Stops the loop and waits for its current transcription.
    ~LiveTranscriber();
    LiveTranscriber(const LiveTranscriber&) = delete;
    LiveTranscriber& operator=(const LiveTranscriber&) = delete;

    // Starts the background loop once; later calls do nothing, even after the model failed to load or
    // the transcriber was stopped.
    void start();
    // Ends live lines without waiting: capturers stop handing samples at once, and the transcription
    // under way is abandoned; once this returns no further line is printed.
    void cancel();
    // Ends live lines and waits for the loop to end. With `finishOpen` the transcription under way
    // completes, the samples already queued are segmented and every utterance still open gets its
    // final line first; without it, as cancel().
    void stop(bool finishOpen = false);

    // Whether capturers should hand samples to the tracks.
    bool enabled() const;
    // The recogniser could not be loaded: live lines will never start.
    bool unavailable() const { return unavailable_.load(); }

    LiveTrack& mic() { return mic_; }
    LiveTrack& system() { return system_; }
    Clock::time_point startedAt() const { return startedAt_; }

private:
    void run(std::stop_token stop);
    // False when the line was abandoned by cancel(): nothing was printed.
    bool emit(LiveTrack& track, LiveRecognizer& recognizer, bool final);
    void abandon();
    void finishOpenUtterances(LiveRecognizer& recognizer);

    LiveTrack mic_{"microphone", "m", 0.012f};
    LiveTrack system_{"system", "s", 0.006f};
    Clock::time_point startedAt_;
    LiveRecognizerLoader load_;
    mutable std::mutex lock_;
    bool enabled_ = false;           // guarded by lock_
    bool stopped_ = false;           // guarded by lock_
    std::optional<std::jthread> task_;  // guarded by lock_
    std::condition_variable_any wake_;
    // Requested by cancel(); a line is printed only under lineLock_ and only while it is not.
    std::stop_source abandoned_;
    std::mutex lineLock_;
    std::atomic<bool> finishOpen_{false};
    std::atomic<bool> unavailable_{false};
};

// The "live" command: replays a file through the microphone source's live lines in real time.
void liveReplay(const Args& args, LiveRecognizerLoader load = defaultLiveRecognizer());

}  // namespace quillet
