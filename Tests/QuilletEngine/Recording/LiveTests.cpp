#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/LiveTrack.hpp"
#include "QuilletEngine/LiveTranscriber.hpp"
#include "QuilletEngine/Support/CapturedOutput.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

using Step = LiveTrack::Step;
using Clock = std::chrono::system_clock;

std::vector<float> loud(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * static_cast<float>(std::sin(i * 0.2));
    return v;
}
std::vector<float> quiet(std::size_t n) { return std::vector<float>(n, 0.0f); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Appends samples whose last one lies at `endMs` after the start.
void appendEndingAt(LiveTrack& track, const std::vector<float>& samples, std::int64_t endMs) {
    const Clock::time_point start{};
    track.append(samples, start + std::chrono::milliseconds(endMs), start);
}

TEST(LiveTrack, UtteranceHasPrerollLoudAudioAndTheQuietThatEndedIt) {
    LiveTrack track("microphone", "m", 0.012f);
    // 1 s quiet, one loud frame, 1 s quiet: the final comes on the seventh quiet frame.
    appendEndingAt(track, concat({quiet(16000), loud(1600), quiet(16000)}), 2100);
    EXPECT_EQ(track.advance(), Step::final);
    EXPECT_EQ(track.id(), "m1");
    EXPECT_EQ(track.utterance().size(), 4800u + 1600 + 7 * 1600);
    EXPECT_EQ(track.startMs(), 1000 - 300);
    track.endUtterance();
    // The rest of that piece (3 quiet frames) is segmented next, before newer samples.
    appendEndingAt(track, loud(1600), 2200);
    EXPECT_EQ(track.advance(), Step::idle);
    EXPECT_EQ(track.id(), "m2");
    EXPECT_EQ(track.startMs(), 2100 - 300);  // preroll of the 3 quiet frames left over, then the loud one
    EXPECT_EQ(track.utterance().size(), 3u * 1600 + 1600);
}

TEST(LiveTrack, PartialsEvery800MillisecondsAndTheTwelveSecondCap) {
    LiveTrack track("system", "s", 0.006f);
    std::int64_t ms = 0;
    const auto feed = [&](const std::vector<float>& samples) {
        ms += static_cast<std::int64_t>(samples.size() / 16);
        appendEndingAt(track, samples, ms);
        return track.advance();
    };
    EXPECT_EQ(feed(loud(11200)), Step::idle);  // 700 ms: no partial yet
    EXPECT_EQ(feed(loud(1600)), Step::partial);
    track.markPartial();
    EXPECT_EQ(feed(loud(11200)), Step::idle);
    EXPECT_EQ(feed(loud(1600)), Step::partial);
    track.markPartial();
    // Uninterrupted loud audio ends at 12 s; the next loud frame begins s2 without preroll.
    Step step = Step::idle;
    for (int i = 0; i < 200 && step != Step::final; ++i) step = feed(loud(1600));
    EXPECT_EQ(step, Step::final);
    EXPECT_EQ(track.utterance().size(), LiveTrack::maxUtteranceSamples);
    track.endUtterance();
    feed(loud(1600));
    EXPECT_EQ(track.id(), "s2");
    EXPECT_EQ(track.utterance().size(), 1600u);
}

TEST(LiveTrack, PiecesMayBeSplitAcrossFramesAndNanIsQuiet) {
    LiveTrack track("microphone", "m", 0.012f);
    std::vector<float> broken(1600, NAN);
    appendEndingAt(track, broken, 100);
    EXPECT_EQ(track.advance(), Step::idle);
    EXPECT_FALSE(track.id());
    // A loud frame delivered in three uneven pieces is still one frame, timed from its first piece.
    const auto frame = loud(1600);
    appendEndingAt(track, {frame.begin(), frame.begin() + 100}, 200);
    appendEndingAt(track, {frame.begin() + 100, frame.begin() + 1000}, 300);
    EXPECT_EQ(track.advance(), Step::idle);
    EXPECT_FALSE(track.id());
    appendEndingAt(track, {frame.begin() + 1000, frame.end()}, 400);
    EXPECT_EQ(track.advance(), Step::idle);
    EXPECT_EQ(track.id(), "m1");
    EXPECT_EQ(track.startMs(), 200 - 100 / 16 - 100);
}

// Returns its script's texts in turn (the last one from then on) and remembers what it was given.
class ScriptedRecognizer : public LiveRecognizer {
public:
    struct Script {
        std::vector<std::string> texts;
        bool fail = false;
        std::mutex lock;
        std::vector<std::size_t> lengths;
    };
    explicit ScriptedRecognizer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    std::string transcribe(const std::vector<float>& samples, std::stop_token) override {
        std::lock_guard guard(script_->lock);
        const std::size_t n = script_->lengths.size();
        script_->lengths.push_back(samples.size());
        if (script_->fail) throw std::runtime_error("decoder broke");
        return script_->texts.empty() ? "" : script_->texts[std::min(n, script_->texts.size() - 1)];
    }

private:
    std::shared_ptr<Script> script_;
};

LiveRecognizerLoader scripted(std::shared_ptr<ScriptedRecognizer::Script> script) {
    return [script] { return std::make_unique<ScriptedRecognizer>(script); };
}

void waitEnabled(LiveTranscriber& transcriber) {
    for (int i = 0; i < 6000 && !transcriber.enabled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(transcriber.enabled());
}

TEST(LiveTranscriber, FailedOrEmptyTranscriptionsStillEndTheUtterance) {
    test::CapturedOutput output;
    auto script = std::make_shared<ScriptedRecognizer::Script>();
    script->fail = true;
    const auto start = Clock::now();
    const auto waitLines = [&](std::size_t count) {
        for (int i = 0; i < 6000 && output.lines().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    {
        LiveTranscriber transcriber(start, scripted(script));
        transcriber.start();
        transcriber.start();  // a second start does nothing
        waitEnabled(transcriber);
        // A short utterance (no partial) on each source; the recogniser fails on the first.
        transcriber.mic().append(concat({loud(3200), quiet(11200)}), start + std::chrono::milliseconds(900), start);
        waitLines(2);
        {
            std::lock_guard guard(script->lock);
            script->fail = false;
            script->texts = {" \n "};
        }
        transcriber.system().append(concat({loud(3200), quiet(11200)}), start + std::chrono::milliseconds(2000), start);
        waitLines(3);
        transcriber.stop();
        EXPECT_FALSE(transcriber.enabled());
    }
    EXPECT_EQ(output.lines(), (std::vector<std::string>{
        R"({"event":"live-started"})",
        R"({"event":"live","id":"m1","source":"microphone","startMs":0,"text":"","final":true})",
        R"({"event":"live","id":"s1","source":"system","startMs":1100,"text":"","final":true})",
    }));
    // Short utterances are padded to one second.
    EXPECT_EQ(script->lengths, (std::vector<std::size_t>{16000, 16000}));
}

TEST(LiveTranscriber, AModelThatDoesNotLoadIsReportedOnceAndNeverStarts) {
    test::CapturedOutput output;
    LiveTranscriber transcriber(Clock::now(), [] () -> std::unique_ptr<LiveRecognizer> {
        throw EngineError::modelsMissing("Parakeet model not downloaded.");
    });
    transcriber.start();
    for (int i = 0; i < 6000 && !transcriber.unavailable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(transcriber.unavailable());
    transcriber.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(transcriber.enabled());
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{R"({"event":"live-unavailable","message":"Parakeet model not downloaded."})"}));
}

TEST(LiveTranscriber, AModelThatFailsToLoadAfterTheCancelSaysNothing) {
    // The recording has finished (and said so) while the model was still loading.
    test::CapturedOutput output;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        LiveTranscriber transcriber(Clock::now(), [&]() -> std::unique_ptr<LiveRecognizer> {
            entered.set_value();
            released.wait();
            throw EngineError::modelsMissing("Parakeet model not downloaded.");
        });
        transcriber.start();
        entered.get_future().wait();
        transcriber.cancel();
        release.set_value();
    }
    EXPECT_EQ(output.text(), "");
}

TEST(LiveTranscriber, AStartAfterTheStopLoadsNothing) {
    // The control word "live" may cross the recording's finish on another thread.
    test::CapturedOutput output;
    std::atomic<int> loads{0};
    {
        LiveTranscriber transcriber(Clock::now(), [&]() -> std::unique_ptr<LiveRecognizer> {
            ++loads;
            return std::make_unique<ScriptedRecognizer>(std::make_shared<ScriptedRecognizer::Script>());
        });
        transcriber.stop();
        transcriber.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(transcriber.enabled());
    }
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(output.text(), "");
}

class LiveReplay : public ::testing::Test {
protected:
    test::TempDir dir{"replay"};
    test::CapturedOutput output;
};

TEST_F(LiveReplay, FileEndingMidUtteranceGetsItsFinalLine) {
    // 0.5 s quiet, then 1.2 s of speech running to the end of the file.
    const auto file = dir / "speech.wav";
    test::writeWavFile(file, 16000, 1, concat({quiet(8000), loud(19200)}));
    auto script = std::make_shared<ScriptedRecognizer::Script>();
    script->texts = {"  hello ", "hello world\n"};
    const auto began = std::chrono::steady_clock::now();
    liveReplay(Args({"live", "--input", file.string()}), scripted(script));
    // The replay takes about five seconds; the margin is for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));

    const auto lines = output.lines();
    ASSERT_EQ(lines.size(), 3u) << output.text();
    EXPECT_EQ(lines[0], R"({"event":"live-started"})");
    EXPECT_TRUE(lines[1].starts_with(R"({"event":"live","id":"m1","source":"microphone","startMs":)")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(R"(,"text":"hello","final":false})")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(R"(,"text":"hello world","final":true})")) << lines[2];
    // startMs counts from before the 1.5 s lead-in: 1.5 s + 0.5 s less the 300 ms preroll.
    const auto startMs = std::stoll(lines[2].substr(lines[2].find("\"startMs\":") + 10));
    EXPECT_GE(startMs, 1700);
    EXPECT_LT(startMs, 2300);
}

TEST_F(LiveReplay, AFailedLoadEndsTheCommandAtOnce) {
    const auto file = dir / "speech.wav";
    test::writeWavFile(file, 16000, 1, loud(16000 * 30));  // half a minute to replay
    const auto began = std::chrono::steady_clock::now();
    try {
        liveReplay(Args({"live", "--input", file.string()}),
                   []() -> std::unique_ptr<LiveRecognizer> { throw std::runtime_error("no such model"); });
        ADD_FAILURE() << "the replay went on without a model";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "models_missing");
        EXPECT_EQ(error.message, "The live model did not load");
        EXPECT_EQ(error.exitCode, 4);
    }
    // Well short of the replay, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_EQ(output.lines(), (std::vector<std::string>{R"({"event":"live-unavailable","message":"no such model"})"}));
}

}  // namespace
}  // namespace quillet
