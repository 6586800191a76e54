/*
 * Drives SlidingWindowAsrManager with a scripted fake decoder and with audio whose sample values
 * equal their stream index, so each decoded window shows where it started, how long it was and
 * whether it was the final flush. The tests pin the window schedule: a 13 s first window, then 15
 * s windows stepping by the 11 s chunk, then a flush. They also pin how text is confirmed, how
 * re-decoded tokens are stitched, and how failed windows and unconvertible buffers are counted.
 * Other tests cover vocabulary boosting and the manager's behaviour under cancel, reset, cleanup,
 * repeated or concurrent starts and replaced update streams. Gate holds a chosen decode in flight
 * so that another call can race it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ScriptedCtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

namespace vocalith {
namespace {

namespace audio = platform::audio;

// What the fake saw of one window: its stream position (read off the samples, which hold their own
// index), its length and whether it was the last.
struct Window {
    // Index of the window's first sample, or -1 for an empty window.
    int64_t start = 0;
    int64_t length = 0;
    bool last = false;
    // The previous tokens the manager passed with this window. operator== leaves them out, so
    // expected window lists need only give position, length and flag.
    std::vector<int64_t> previousTokens = {};
    bool operator==(const Window& other) const {
        return start == other.start && length == other.length && last == other.last;
    }
};

// Lets gtest print windows when a comparison fails; the flag prints as "last" or as nothing.
std::ostream& operator<<(std::ostream& out, const Window& w) {
    return out << "{" << w.start << ", " << w.length << ", " << (w.last ? "last" : "") << "}";
}

// The batch recogniser's window decode, scripted per window index.
class FakeBatchDecoder : public SlidingWindowBatchDecoder {
  public:
    using Script = std::function<AsrManager::ChunkTranscription(int64_t index, const Window&)>;

    // Each decode runs the script with the window's arrival index, so a test can make chosen
    // windows throw, block or return chosen tokens.
    explicit FakeBatchDecoder(Script script) : script_(std::move(script)) {}

    int64_t decoderLayerCount() const override { return 2; }
    int64_t sampleRate() const override { return 16000; }
    AsrManager::ChunkTranscription transcribeChunk(const std::vector<float>& samples, TdtDecoderState&,
                                                   const std::vector<int64_t>& previousTokens,
                                                   const std::vector<int64_t>& previousTimestamps,
                                                   int64_t globalFrameOffset, bool isLastChunk,
                                                   std::optional<Language>) override {
        // The manager must hand over previous tokens and their timestamps as parallel lists.
        EXPECT_EQ(previousTokens.size(), previousTimestamps.size());
        Window window{samples.empty() ? -1 : static_cast<int64_t>(samples.front()),
                      static_cast<int64_t>(samples.size()), isLastChunk, previousTokens};
        // 1280 samples make one 0.08 s frame at 16 kHz, so a window starting at sample 144000 must
        // get offset 112.
        EXPECT_EQ(globalFrameOffset, window.start / 1280);
        int64_t index = 0;
        {
            std::lock_guard lock(mutex_);
            // The index is taken and the window recorded under one lock, so concurrent decodes get
            // distinct indices in arrival order.
            index = static_cast<int64_t>(windows_.size());
            windows_.push_back(window);
        }
        ++inFlight_;
        // The guard's destructor lowers the in-flight count even when the script throws, so a
        // later cleanup() does not see a decode that has ended.
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{inFlight_};
        return script_(index, window);
    }
    // Joins the pieces of known ids, skips unknown ones, then strips leading spaces. Ids 1, 2, 3
    // give " hello" + " wor" + "ld", which becomes "hello world".
    std::string convertTokensToText(const std::vector<int64_t>& ids) const override {
        std::string text;
        for (const int64_t id : ids) {
            const auto piece = vocabulary.find(id);
            if (piece != vocabulary.end()) text += piece->second;
        }
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        return text;
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& ids,
                                                const std::vector<int64_t>& frames,
                                                const std::vector<float>& confidences) const override {
        std::vector<TokenTiming> timings;
        // If the list lengths differ, no timings are made at all.
        if (ids.size() != frames.size() || ids.size() != confidences.size()) return timings;
        // A token lasts until the next one starts.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const double start = static_cast<double>(frames[i]) * frameSeconds;
            // The last token lasts one frame: frames 0 and 5 at 0.08 s give 0-0.4 s and 0.4-0.48
            // s.
            const double end =
                i + 1 < ids.size() ? static_cast<double>(frames[i + 1]) * frameSeconds : start + frameSeconds;
            // vocabulary.at throws for an id not in the map, so scripted windows must return ids
            // from it.
            timings.push_back({vocabulary.at(ids[i]), ids[i], start, end, confidences[i]});
        }
        return timings;
    }
    // Empty output scores 0.1, and a count that disagrees with the confidences scores 0.5.
    // Otherwise the score is the mean clamped to 0.1-1, so one token at 0.9 gives 0.9.
    float calculateConfidence(int64_t count, bool isEmpty,
                              const std::vector<float>& confidences) const override {
        if (isEmpty) return 0.1f;
        if (confidences.empty() || static_cast<int64_t>(confidences.size()) != count) return 0.5f;
        float sum = 0;
        for (const float c : confidences) sum += c;
        return std::clamp(sum / static_cast<float>(count), 0.1f, 1.0f);
    }
    void cleanup() override {
        // Records whether the manager released the decoder while a transcribeChunk call was still
        // running.
        if (inFlight_ > 0) cleanedUpWhileDecoding = true;
        cleanedUp = true;
    }

    std::vector<Window> windows() const {
        std::lock_guard lock(mutex_);
        return windows_;
    }

    // Pieces as the fake's transcripts spell them: a leading space starts a word.
    std::unordered_map<int64_t, std::string> vocabulary{{1, " hello"}, {2, " wor"}, {3, "ld"},
                                                        {4, " again"}, {5, " and"}, {6, " more"}};
    // Seconds per frame for timings; the boosting test sets it to 0.05.
    double frameSeconds = 0.08;
    std::atomic<bool> cleanedUp = false;
    std::atomic<bool> cleanedUpWhileDecoding = false;

  private:
    Script script_;
    std::atomic<int> inFlight_{0};
    mutable std::mutex mutex_;
    std::vector<Window> windows_;
};

// Holds a window's decode until opened, so that other calls can run while it is in flight.
class Gate {
  public:
    // Called from inside a decode. It marks the gate entered, wakes the waiting test thread and
    // blocks until open(); once opened, the gate stays open.
    void pass() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // Blocks the test thread until a decode reaches pass(), so the next call runs while that
    // window is in flight.
    void waitUntilEntered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// Builds a window result whose tokens are 5 frames apart (0, 5, 10...) and share one confidence.
// dropped becomes droppedPreviousTokens, the count of earlier tokens the stitching test expects
// the manager to remove.
AsrManager::ChunkTranscription tokens(std::vector<int64_t> ids, float confidence, int64_t dropped = 0) {
    AsrManager::ChunkTranscription result;
    for (std::size_t i = 0; i < ids.size(); ++i) result.timestamps.push_back(static_cast<int64_t>(i) * 5);
    result.confidences.assign(ids.size(), confidence);
    result.tokens = std::move(ids);
    result.droppedPreviousTokens = dropped;
    return result;
}

// Streams `seconds` of audio in half-second buffers whose samples hold their own stream index.
void streamSeconds(SlidingWindowAsrManager& manager, double seconds) {
    // Buffers of 8000 samples are half a second each, so 36 s gives 72 of them. A float holds
    // whole numbers exactly up to 2^24, far beyond the 576000 samples of the longest stream here.
    const auto total = static_cast<int64_t>(seconds * 16000);
    for (int64_t start = 0; start < total; start += 8000) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(8000, total - start));
        audio::PcmBuffer buffer(audio::AudioFormat::floatMono(16000), count);
        buffer.setFrameLength(count);
        for (uint32_t i = 0; i < count; ++i) buffer.channel(0)[i] = static_cast<float>(start + i);
        manager.streamAudio(buffer);
    }
}

// Pairs a fake decoder with a manager that already has it loaded. Unless a config is given, it
// uses the defaults of an 11 s chunk with 2 s of context on each side.
struct Stream {
    explicit Stream(FakeBatchDecoder::Script script,
                    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults())
        : decoder(std::make_shared<FakeBatchDecoder>(std::move(script))), manager(std::move(config)) {
        manager.loadDecoder(decoder);
    }
    std::shared_ptr<FakeBatchDecoder> decoder;
    SlidingWindowAsrManager manager;
};

TEST(SlidingWindowAsrManagerTests, WindowsEndAt13And24And35SecondsThenTheFlushTakesTheTail) {
    Stream stream([](int64_t, const Window&) { return tokens({}, 1); });
    stream.manager.startStreaming(AudioSource::system);
    EXPECT_EQ(stream.manager.source(), AudioSource::system);
    // The first window has no left context and so is 13 s; later windows are 15 s, each 11 s
    // further on.
    streamSeconds(stream.manager, 36);
    EXPECT_EQ(stream.manager.finish(), "");
    // 0-13 s, 9-24 s, 20-35 s while streaming; the last second at the end, with a full chunk and left
    // context of audio before it (23-36 s).
    EXPECT_EQ(
        stream.decoder->windows(),
        (std::vector<Window>{
            {0, 208000, false}, {144000, 240000, false}, {320000, 240000, false}, {368000, 208000, true}}));
}

TEST(SlidingWindowAsrManagerTests, ShortStreamsAreDecodedOnlyByTheFlush) {
    struct Case {
        double seconds;
        std::vector<Window> windows;
    };
    // 5 s is 80000 samples, short of the first 13 s window, so only the flush decodes it.
    const std::vector<Case> cases{
        {5, {{0, 80000, true}}},
        {20, {{0, 208000, false}, {112000, 208000, true}}},  // the final chunk 11-20 s starts at 7 s
    };
    for (const auto& c : cases) {
        Stream stream([](int64_t, const Window&) { return tokens({1}, 1.0f); });
        auto updates = stream.manager.transcriptionUpdates();
        stream.manager.startStreaming(AudioSource::microphone);
        streamSeconds(stream.manager, c.seconds);
        stream.manager.finish();
        EXPECT_EQ(stream.decoder->windows(), c.windows) << c.seconds;
        if (c.seconds < 10) {
            // Too little audio heard to confirm, whatever the confidence.
            const auto update = updates.next();
            ASSERT_TRUE(update);
            EXPECT_FALSE(update->isConfirmed);
            EXPECT_EQ(stream.manager.volatileTranscript(), "hello");
            EXPECT_EQ(stream.manager.confirmedTranscript(), "");
        }
    }
}

TEST(SlidingWindowAsrManagerTests, ConfirmedWindowsPromoteWhatCameBeforeThem) {
    // Two confident windows, then a doubtful one and an empty flush window.
    Stream stream([](int64_t index, const Window&) {
        // Against the 0.85 threshold, 0.9 and 0.95 pass and 0.5 does not; index 3 is the flush
        // window.
        switch (index) {
            case 0:
                return tokens({1}, 0.9f);
            case 1:
                return tokens({4}, 0.95f);
            case 2:
                return tokens({5}, 0.5f);
            default:
                return tokens({}, 1.0f);
        }
    });
    auto updates = stream.manager.transcriptionUpdates();
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 36);
    EXPECT_EQ(stream.manager.finish(), "hello again and");

    std::vector<std::pair<std::string, bool>> seen;
    for (int i = 0; i < 4; ++i) {
        const auto update = updates.next();
        ASSERT_TRUE(update);
        seen.emplace_back(update->text, update->isConfirmed);
        if (i == 1) {
            ASSERT_EQ(update->tokenTimings.size(), 1u);
            EXPECT_DOUBLE_EQ(update->tokenTimings[0].startTime,
                             112 * 0.08);  // window frame 0 + 144000 / 1280
        }
    }
    // Both confident updates are flagged confirmed, yet only "hello" reaches the confirmed
    // transcript, while "again" stays volatile ahead of the doubtful "and".
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"hello", true}, {"again", true}, {"and", false}, {"", false}}));
    EXPECT_EQ(stream.manager.confirmedTranscript(), "hello");
    EXPECT_EQ(stream.manager.volatileTranscript(), "again and");
    // The flush counts as a processed chunk, which makes four.
    EXPECT_EQ(stream.manager.processedChunks(), 4);
}

TEST(SlidingWindowAsrManagerTests, StitchingRemovesWhatTheNextWindowDecodedAgain) {
    struct Case {
        std::vector<int64_t> first;
        int64_t dropped;
        std::vector<int64_t> second;
        std::string transcript;
        std::vector<int64_t> previousSeenBySecond;
    };
    // In the first case the first window gives "hello wor ld". The second drops the last two of
    // those tokens and adds "wor ld again", giving "hello world again".
    const std::vector<Case> cases{
        {{1, 2, 3}, 2, {2, 3, 4}, "hello world again", {1, 2, 3}},
        // The window decoded every earlier token again: all of them go, nothing is doubled.
        {{1}, 1, {1, 4}, "hello again", {1}},
        {{1}, 5, {1, 4}, "hello again", {1}},
        {{1, 2, 3}, 0, {4}, "hello world again", {1, 2, 3}},
    };
    for (const auto& c : cases) {
        Stream stream([&](int64_t index, const Window&) {
            if (index == 0) return tokens(c.first, 0.5f);
            if (index == 1) return tokens(c.second, 0.5f, c.dropped);
            return tokens({}, 1.0f);
        });
        stream.manager.startStreaming(AudioSource::microphone);
        // 24 s gives two streaming windows, 0-13 s and 9-24 s, and a flush that the script answers
        // with no tokens.
        streamSeconds(stream.manager, 24);
        EXPECT_EQ(stream.manager.finish(), c.transcript);
        EXPECT_EQ(stream.manager.volatileTranscript(), c.transcript);
        // The second window gets every token of the first as context, including the ones it then
        // drops.
        EXPECT_EQ(stream.decoder->windows().at(1).previousTokens, c.previousSeenBySecond);
    }
}

TEST(SlidingWindowAsrManagerTests, FailedWindowsAreCountedAndReportedByFinish) {
    Stream stream([](int64_t index, const Window&) {
        // Index 1 is the 9-24 s window; window 0 and the flush still give one "hello" each.
        if (index == 1) throw std::runtime_error("encoder exploded");
        return tokens({1}, 0.5f);
    });
    auto updates = stream.manager.transcriptionUpdates();
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 24);
    // The windows that worked make the transcript; the lost one is a warning and a count.
    quillet::test::CaptureFd warning;
    EXPECT_EQ(stream.manager.finish(), "hello hello");
    EXPECT_NE(
        warning.finish().find("1 window(s) failed during streaming; transcript may be missing segments"),
        std::string::npos);
    EXPECT_EQ(stream.manager.failedWindowCount(), 1);
    // The failed window is not counted among the processed chunks.
    EXPECT_EQ(stream.manager.processedChunks(), 2);
    // The failed window published nothing.
    EXPECT_TRUE(updates.next());
    EXPECT_TRUE(updates.next());
    // cancel() ends the update stream, so next() then reports that no updates are left.
    stream.manager.cancel();
    EXPECT_FALSE(updates.next());

    Stream allFail(
        [](int64_t, const Window&) -> AsrManager::ChunkTranscription { throw std::runtime_error("no"); });
    allFail.manager.startStreaming(AudioSource::microphone);
    // 3 s gives only the flush window, and it throws, so every window failed.
    streamSeconds(allFail.manager, 3);
    quillet::test::CaptureFd log;
    try {
        allFail.manager.finish();
        FAIL() << "a stream of which nothing was decoded finished as empty text";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
        EXPECT_EQ(error.description(), "Model processing failed: no");
    }
    EXPECT_NE(log.finish().find("All 1 window(s) failed to process; throwing last error instead of returning an "
                                "empty transcript"),
              std::string::npos);
    EXPECT_EQ(allFail.manager.failedWindowCount(), 1);
}

// cancel() ends the update stream and stops reading input at once, but the audio the task already holds
// is still decoded into the transcripts, which a later finish() returns.
TEST(SlidingWindowAsrManagerTests, CancelStopsInputAndUpdatesButFlushesWhatItHolds) {
    Gate gate;
    Stream stream([&](int64_t index, const Window&) {
        if (index == 0) gate.pass();
        return tokens({index == 0 ? 1 : 4}, 0.5f);
    });
    auto updates = stream.manager.transcriptionUpdates();
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 20);
    // The first window (0-13 s) is in flight; the buffers after 13 s are still queued.
    gate.waitUntilEntered();
    stream.manager.cancel();
    gate.open();
    EXPECT_EQ(stream.manager.finish(), "hello again");
    // The flush takes the held tail (11-13 s, with its context); the queued 7 s are never read.
    EXPECT_EQ(stream.decoder->windows(), (std::vector<Window>{{0, 208000, false}, {0, 208000, true}}));
    EXPECT_FALSE(updates.next()) << "no listener hears of windows decoded after cancel()";
    EXPECT_EQ(stream.manager.failedWindowCount(), 0);
}

TEST(SlidingWindowAsrManagerTests, OtherFormatsAreConvertedAndUnconvertibleBuffersAreReported) {
    Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    stream.manager.startStreaming(AudioSource::microphone);
    // 3 s of 48 kHz stereo should become about 48000 samples of 16 kHz mono; the check allows 64
    // samples either way.
    audio::PcmBuffer stereo(audio::AudioFormat::floatPlanar(48000, 2), 144000);  // 3 s
    stereo.setFrameLength(144000);
    stream.manager.streamAudio(stereo);
    stream.manager.streamAudio(audio::PcmBuffer(audio::AudioFormat::floatMono(16000), 16));  // no frames
    EXPECT_EQ(stream.manager.finish(), "hello");
    const auto windows = stream.decoder->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_NEAR(static_cast<double>(windows[0].length), 48000, 64);
    EXPECT_TRUE(windows[0].last);

    // A buffer the converter refuses is dropped, the rest is decoded, and finish() says audio was lost.
    Stream lossy([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    lossy.manager.startStreaming(AudioSource::microphone);
    // 10 frames at 500 Hz, a format the converter refuses, as the warning checked below reports.
    audio::PcmBuffer unplayable(audio::AudioFormat::floatMono(500), 10);
    unplayable.setFrameLength(10);
    lossy.manager.streamAudio(unplayable);
    streamSeconds(lossy.manager, 3);
    quillet::test::CaptureFd warning;
    EXPECT_EQ(lossy.manager.finish(), "hello");
    EXPECT_NE(
        warning.finish().find("1 audio buffer(s) could not be converted; transcript may be missing segments"),
        std::string::npos);
    EXPECT_EQ(lossy.manager.droppedBufferCount(), 1);
    // Only the 3 s of readable audio is decoded, in a single flush window.
    EXPECT_EQ(lossy.decoder->windows().size(), 1u);

    // Nothing but unconvertible audio: the failure is the answer.
    Stream lost([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    lost.manager.startStreaming(AudioSource::microphone);
    lost.manager.streamAudio(unplayable);
    try {
        lost.manager.finish();
        FAIL() << "a stream of which nothing could be read finished as empty text";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::audioBufferProcessingFailed);
        EXPECT_EQ(error.description().rfind("Audio buffer processing failed: ", 0), 0u)
            << error.description();
    }
}

TEST(SlidingWindowAsrManagerTests, VocabularyBoostingRewritesTheWindowAndTheTranscript) {
    using namespace rescoring_fixture;
    // installTokenizer and scriptedModels come from the rescoring fixture; the scripted CTC models
    // are set to spell " postgres".
    installTokenizer();
    // "we use post gres daily", the term split in two where the CTC model spells it whole.
    Stream stream([](int64_t, const Window&) {
        AsrManager::ChunkTranscription result = tokens({11, 12, 13, 14, 15}, 0.5f);
        // At 0.05 s a frame, "post" starts at 0.1 s, "gres" at 0.3 s and "daily" at 0.6 s.
        result.timestamps = {0, 1, 2, 6, 12};
        return result;
    });
    stream.decoder->frameSeconds = 0.05;
    stream.decoder->vocabulary.insert(
        {{11, " we"}, {12, " use"}, {13, " post"}, {14, " gres"}, {15, " daily"}});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Postgres")};
    // Boosting is set up before streaming starts, with the term list and the CTC models that score
    // it.
    stream.manager.configureVocabularyBoosting(vocabulary, scriptedModels(spelling(" postgres")));
    auto updates = stream.manager.transcriptionUpdates();
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 1);
    EXPECT_EQ(stream.manager.finish(), "we use Postgres daily");
    const auto update = updates.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "we use Postgres daily");
    // The term is reported both as detected by CTC and as applied to the text.
    EXPECT_EQ(update->ctcDetectedTerms, std::vector<std::string>{"Postgres"});
    EXPECT_EQ(update->ctcAppliedTerms, std::vector<std::string>{"Postgres"});
}

TEST(SlidingWindowAsrManagerTests, StartingRequiresValidConfigurationAndModels) {
    SlidingWindowAsrManager empty;
    // finish() on a manager that never started returns empty text.
    EXPECT_EQ(empty.finish(), "");
    try {
        SlidingWindowAsrManager manager;
        manager.startStreaming(AudioSource::microphone);
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    Stream tooWide([](int64_t, const Window&) { return tokens({}, 1); },
                   SlidingWindowAsrConfig{12, 1, 2, 2, 10, 0.85, std::nullopt, std::nullopt});
    EXPECT_THROW(tooWide.manager.startStreaming(AudioSource::microphone), SlidingWindowAsrError);
}

TEST(SlidingWindowAsrManagerTests, StartingTwiceRunsOneRecognitionTask) {
    Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    stream.manager.startStreaming(AudioSource::microphone);
    // The second start leaves the running task alone, so 24 s still gives three windows, not six.
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 24);
    EXPECT_EQ(stream.manager.finish(), "hello hello hello");
    EXPECT_EQ(stream.decoder->windows().size(), 3u);
    // After finish the queue is closed: a new start ends at once and buffers are dropped.
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 24);
    stream.manager.finish();
    EXPECT_EQ(stream.decoder->windows().size(), 3u);
}

TEST(SlidingWindowAsrManagerTests, AResetDuringAWindowLeavesNothingOfTheOldStreamInTheNewOne) {
    Gate gate;
    Stream stream([&](int64_t index, const Window&) {
        if (index == 0) {
            gate.pass();
            return tokens({1}, 0.5f);
        }
        return tokens({4}, 0.5f);
    });
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 13);
    gate.waitUntilEntered();
    // The manager is reset while window 0 is held, and that window's "hello" must not reach the
    // new stream.
    stream.manager.reset();
    gate.open();
    // The new stream counts from its own first sample: its first window starts there.
    streamSeconds(stream.manager, 24);
    EXPECT_EQ(stream.manager.finish(), "again again again");
    // After the old stream's held window come the new stream's 0-13 s and 9-24 s windows and its
    // flush at 11-24 s (sample 176000, 13 s long).
    EXPECT_EQ(stream.decoder->windows(),
              (std::vector<Window>{
                  {0, 208000, false}, {0, 208000, false}, {144000, 240000, false}, {176000, 208000, true}}));
}

TEST(SlidingWindowAsrManagerTests, CallsRacingARunningFinishWaitForOrStopItsTask) {
    enum class Racer { finish, cancel, cleanup };
    for (const Racer racer : {Racer::finish, Racer::cancel, Racer::cleanup}) {
        SCOPED_TRACE(static_cast<int>(racer));
        Gate gate;
        Stream stream([&](int64_t index, const Window&) {
            if (index == 0) gate.pass();
            return tokens({index == 0 ? 1 : 4}, 0.5f);
        });
        stream.manager.startStreaming(AudioSource::microphone);
        streamSeconds(stream.manager, 36);
        gate.waitUntilEntered();
        // This finish starts while window 0 is held, so it must wait until the whole 36 s is
        // decoded.
        auto first = std::async(std::launch::async, [&] { return stream.manager.finish(); });
        // A short pause lets that finish reach its wait before the racing call starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        switch (racer) {
            case Racer::finish: {
                auto second = std::async(std::launch::async, [&] { return stream.manager.finish(); });
                EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
                    << "a finish returned before the stream was decoded";
                gate.open();
                // The windows at 0-13, 9-24 and 20-35 s and the flush give one "hello" and three
                // "again".
                EXPECT_EQ(first.get(), "hello again again again");
                EXPECT_EQ(second.get(), "hello again again again");
                break;
            }
            case Racer::cancel:
                // The queued input is left unread; only the audio the task held is flushed.
                stream.manager.cancel();
                gate.open();
                EXPECT_EQ(first.get(), "hello again");
                EXPECT_EQ(stream.decoder->windows().size(), 2u) << "the cancelled task went on reading input";
                break;
            case Racer::cleanup: {
                // cleanup() runs on its own thread because it is expected to wait for the held
                // decode before it releases the models.
                std::thread cleaner([&] { stream.manager.cleanup(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                gate.open();
                cleaner.join();
                first.wait();
                EXPECT_TRUE(stream.decoder->cleanedUp);
                EXPECT_FALSE(stream.decoder->cleanedUpWhileDecoding) << "models released under a decode";
                break;
            }
        }
    }
}

TEST(SlidingWindowAsrManagerTests, StartsFromSeveralThreadsAtOnceDoNotDeadlock) {
    // The test repeats 200 times because a deadlock depends on how the three threads interleave.
    for (int round = 0; round < 200; ++round) {
        Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
        // A closed queue sends each task straight to its flush, which needs the recogniser's lock.
        stream.manager.finish();
        // The barrier releases all three starts together so that they contend.
        std::barrier together(3);
        const auto start = [&] {
            together.arrive_and_wait();
            stream.manager.startStreaming(AudioSource::microphone);
        };
        auto a = std::async(std::launch::async, start);
        auto b = std::async(std::launch::async, start);
        auto c = std::async(std::launch::async, start);
        for (auto* started : {&a, &b, &c}) {
            if (started->wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
                std::fprintf(stderr, "startStreaming deadlocked in round %d\n", round);
                std::fflush(nullptr);
                // _Exit ends the process without running destructors, since a std::async future's
                // destructor would wait forever on a deadlocked start.
                std::_Exit(1);
            }
        }
        // With the queue closed, no audio arrives and the stream finishes as empty text.
        EXPECT_EQ(stream.manager.finish(), "");
    }
}

TEST(SlidingWindowAsrManagerTests, UpdateStreamsReplacedFromAnotherThreadWhileWindowsPublish) {
    Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    std::atomic<bool> churning = true;
    // Keeps replacing the update stream; each abandoned next() returns only once the following
    // call replaces it.
    auto churn = std::async(std::launch::async, [&] {
        while (churning) {
            auto abandoned = stream.manager.transcriptionUpdates();
            (void)abandoned.next();  // ends when the next stream replaces it
        }
    });
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 24);
    while (stream.manager.processedChunks() < 1) std::this_thread::yield();
    churning = false;
    // Keeps replacing the stream from this thread until the churn loop sees the flag, because its
    // last pending next() returns only when replaced.
    while (churn.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout)
        (void)stream.manager.transcriptionUpdates();
    // Audio after the last replacement reaches the live stream, whatever was abandoned before.
    auto live = stream.manager.transcriptionUpdates();
    streamSeconds(stream.manager, 12);
    stream.manager.finish();
    // The 12 s more reach at least the flush window, which must publish to the live stream.
    EXPECT_TRUE(live.next());
}

TEST(SlidingWindowAsrManagerTests, AnAbandonedUpdateStreamDoesNotSilenceTheLiveOne) {
    Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    // Held in an optional so it can be destroyed before streaming starts.
    std::optional<AsyncStream<SlidingWindowTranscriptionUpdate>> first(stream.manager.transcriptionUpdates());
    auto second = stream.manager.transcriptionUpdates();
    EXPECT_FALSE(first->next()) << "the replaced stream ends instead of waiting forever";
    // Destroying the replaced stream must not close or disturb the live one.
    first.reset();
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 3);
    stream.manager.finish();
    const auto update = second.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->text, "hello");
}

TEST(SlidingWindowAsrManagerTests, ResetAndCleanup) {
    Stream stream([](int64_t, const Window&) { return tokens({1}, 0.5f); });
    stream.manager.startStreaming(AudioSource::microphone);
    streamSeconds(stream.manager, 3);
    EXPECT_EQ(stream.manager.finish(), "hello");
    stream.manager.reset();
    // reset() clears the transcript and the chunk count.
    EXPECT_EQ(stream.manager.volatileTranscript(), "");
    EXPECT_EQ(stream.manager.processedChunks(), 0);
    stream.manager.cleanup();
    EXPECT_TRUE(stream.decoder->cleanedUp);
    // Once cleanup() has released the decoder, starting again throws ASRError.
    EXPECT_THROW(stream.manager.startStreaming(AudioSource::microphone), ASRError);
}

TEST(SlidingWindowAsrManagerTests, PureHelpers) {
    // 144000 samples is 112 frames of 1280, added to each timestamp. 1279 samples is less than one
    // frame and adds nothing, so the division truncates.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000),
              (std::vector<int64_t>{112, 117}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 1279), (std::vector<int64_t>{0, 5}));
    // Joins the two parts with one space, leaving out either part when it is empty.
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a", ""), "a");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", "b"), "b");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("a", "b"), "a b");
    EXPECT_EQ(SlidingWindowAsrManager::appendingVolatile("", ""), "");

    VocabularyRescorer::RescoringResult cuda;
    cuda.originalWord = "Cuda,";
    cuda.replacementWord = "CUDA";
    cuda.shouldReplace = true;
    // A result marked for replacement makes the last word its replacement, "CUDA". With no
    // results, or when shouldReplace is false, the rendered text's last word "CUDA." comes back as
    // it stands.
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord("we use cuda", "we use CUDA.", {cuda}), "CUDA");
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord("we use cuda", "we use CUDA.", {}), "CUDA.");
    cuda.shouldReplace = false;
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord("we use cuda", "we use CUDA.", {cuda}), "CUDA.");
    // Blank base text or blank rendered text has no last word.
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord("   ", "x", {}), std::nullopt);
    EXPECT_EQ(SlidingWindowAsrManager::renderedLastWord("a", "  ", {}), std::nullopt);
}

}  // namespace
}  // namespace vocalith
