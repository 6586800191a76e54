#include "QuilletEngine/LiveTranscriber.hpp"

#include <algorithm>

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/RecorderEvents.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace quillet {

namespace {

constexpr auto pollEvery = std::chrono::milliseconds(200);
constexpr std::size_t shortestTranscription = 16'000;

class BatchRecognizer final : public LiveRecognizer {
public:
    explicit BatchRecognizer(std::unique_ptr<vocalith::AsrManager> manager) : manager_(std::move(manager)) {}

    std::string transcribe(const std::vector<float>& samples, std::stop_token stop) override {
        // Every line starts from a fresh decoder state: nothing carries over between lines.
        vocalith::TdtDecoderState state(2);
        return manager_->transcribe(samples, state, std::nullopt, stop).text;
    }

private:
    std::unique_ptr<vocalith::AsrManager> manager_;
};

}  // namespace

LiveRecognizerLoader defaultLiveRecognizer() {
    return [] { return std::make_unique<BatchRecognizer>(ModelStore::loadAsr(false)); };
}

LiveTranscriber::LiveTranscriber(Clock::time_point startedAt, LiveRecognizerLoader load)
    : startedAt_(startedAt), load_(std::move(load)) {}

LiveTranscriber::~LiveTranscriber() { stop(); }

void LiveTranscriber::start() {
    std::lock_guard guard(lock_);
    // A "live" word that crosses the recording's finish must not load a model after it.
    if (task_ || stopped_) return;
    task_.emplace([this](std::stop_token stop) { run(stop); });
}

bool LiveTranscriber::enabled() const {
    std::lock_guard guard(lock_);
    return enabled_;
}

void LiveTranscriber::abandon() {
    // Taken so that a line being printed is out before this returns, and none follows.
    std::lock_guard guard(lineLock_);
    abandoned_.request_stop();
}

void LiveTranscriber::cancel() {
    {
        std::lock_guard guard(lock_);
        enabled_ = false;
        stopped_ = true;
        if (task_ && task_->joinable()) task_->request_stop();
    }
    abandon();
    wake_.notify_all();
}

void LiveTranscriber::stop(bool finishOpen) {
    std::jthread task;
    {
        std::lock_guard guard(lock_);
        enabled_ = false;
        stopped_ = true;
        if (finishOpen) finishOpen_ = true;
        // The handle stays behind, empty, so that a later start() still does nothing.
        if (task_ && task_->joinable()) {
            task_->request_stop();
            task = std::move(*task_);
        }
    }
    if (!finishOpen) abandon();
    wake_.notify_all();
    // Joined outside the lock, which the loop itself takes.
    if (task.joinable()) task.join();
}

void LiveTranscriber::run(std::stop_token stop) {
    // A load that fails after cancel() says nothing: the recording may have printed "finished". The line
    // goes out before the flag, so that whoever sees the flag finds the line printed.
    const auto unavailable = [this](const std::string& message) {
        {
            std::lock_guard guard(lineLock_);
            if (!abandoned_.stop_requested()) Output::line(SimpleEvent{"live-unavailable", message});
        }
        unavailable_ = true;
    };
    std::unique_ptr<LiveRecognizer> recognizer;
    try {
        recognizer = load_();
        if (!recognizer) throw EngineError::modelsMissing("The live model did not load");
    } catch (const EngineError& error) {
        unavailable(error.message);
        return;
    } catch (const std::exception& error) {
        unavailable(error.what());
        return;
    }
    {
        // Checked under the lock that stop() takes, so that no "live-started" follows a stop.
        std::lock_guard guard(lock_);
        if (!stopped_) enabled_ = true;
    }
    if (!enabled()) {
        if (finishOpen_) finishOpenUtterances(*recognizer);
        return;
    }
    Output::line(SimpleEvent{"live-started", std::nullopt});

    while (!stop.stop_requested()) {
        for (LiveTrack* track : {&mic_, &system_}) {
            switch (track->advance()) {
                case LiveTrack::Step::partial:
                    if (!emit(*track, *recognizer, false)) return;
                    track->markPartial();
                    break;
                case LiveTrack::Step::final:
                    if (!emit(*track, *recognizer, true)) return;
                    track->endUtterance();
                    break;
                case LiveTrack::Step::idle:
                    break;
            }
        }
        std::unique_lock guard(lock_);
        wake_.wait_for(guard, stop, pollEvery, [] { return false; });
    }
    if (finishOpen_) finishOpenUtterances(*recognizer);
}

void LiveTranscriber::finishOpenUtterances(LiveRecognizer& recognizer) {
    for (LiveTrack* track : {&mic_, &system_}) {
        // Each final consumes at least one queued frame, so this ends with the queue.
        while (track->advance() == LiveTrack::Step::final) {
            if (!emit(*track, recognizer, true)) return;
            track->endUtterance();
        }
        if (track->id()) {
            if (!emit(*track, recognizer, true)) return;
            track->endUtterance();
        }
    }
}

bool LiveTranscriber::emit(LiveTrack& track, LiveRecognizer& recognizer, bool final) {
    if (!track.id()) return true;
    std::vector<float> samples = track.utterance();
    if (samples.size() < shortestTranscription) samples.resize(shortestTranscription, 0.0f);
    const std::stop_token abandoned = abandoned_.get_token();
    std::string text;
    try {
        text = vocalith::StringUtils::trimmed(recognizer.transcribe(samples, abandoned));
    } catch (const std::exception&) {
        if (abandoned.stop_requested()) return false;
        if (!final) return true;
        text.clear();
    }
    if (text.empty() && !final) return true;
    std::lock_guard guard(lineLock_);
    if (abandoned.stop_requested()) return false;
    Output::line(LiveEvent{*track.id(), track.source(), track.startMs(), text, final});
    return true;
}

void liveReplay(const Args& args, LiveRecognizerLoader load) {
    const auto input = Audio::checkReadable(args.required("--input"));
    std::vector<float> samples(24'000, 0.0f);
    const std::vector<float> file = Audio::monoSamples(input);
    samples.insert(samples.end(), file.begin(), file.end());

    LiveTranscriber transcriber(LiveTranscriber::Clock::now(), std::move(load));
    transcriber.start();

    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::seconds(120);
    while (!transcriber.enabled()) {
        // A model that failed to load will not load later: no point waiting out the deadline.
        if (transcriber.unavailable() || steady_clock::now() >= deadline) {
            throw EngineError::modelsMissing("The live model did not load");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto replayStart = steady_clock::now();
    std::size_t sent = 0;
    while (sent < samples.size()) {
        const std::size_t block = std::min<std::size_t>(1600, samples.size() - sent);
        const auto target = replayStart + std::chrono::microseconds((sent + block) * 1'000'000 / 16'000);
        std::this_thread::sleep_until(target);
        if (transcriber.enabled()) {
            transcriber.mic().append(std::span(samples).subspan(sent, block), LiveTranscriber::Clock::now(),
                                     transcriber.startedAt());
        }
        sent += block;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The file's last words get their final line rather than being cut off with the replay.
    transcriber.stop(true);
}

}  // namespace quillet
