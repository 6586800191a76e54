#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ScriptedCtcModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

namespace vocalith {
namespace {

using test::burstAudio;

platform::audio::PcmBuffer streamPcm(const float* samples, std::size_t count) {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000),
                                      static_cast<uint32_t>(count));
    buffer.setFrameLength(static_cast<uint32_t>(count));
    std::copy(samples, samples + count, buffer.channel(0));
    return buffer;
}

// A 2080 ms recogniser on the stand-in models, fed from one prepared recording.
struct Stream {
    explicit Stream(std::vector<float> recording) : audio(std::move(recording)) {
        manager.installModels(tiny.models(dir));
        manager.setPartialTranscriptCallback([this](const std::string& text) { partials.push_back(text); });
    }
    // Appends the next `count` samples of the recording and processes them.
    void feed(std::size_t count, bool process = true) {
        count = std::min(count, audio.size() - fed);
        manager.appendAudio(streamPcm(audio.data() + fed, count));
        fed += count;
        if (process) manager.processBufferedAudio();
    }
    quillet::test::TempDir dir;
    test::TinyUnifiedModels tiny{122880};
    StreamingUnifiedAsrManager manager{std::nullopt, test::unifiedConfig(13, 13),
                                       UnifiedEncoderPrecision::int8};
    std::vector<float> audio;
    std::size_t fed = 0;
    std::vector<std::string> partials;
};

TEST(StreamingUnifiedAsrManagerTests, WindowsWaitForLookAheadAndRetainAboutOneWindow) {
    Stream s(burstAudio(200, {{5, 1}, {25, 2}, {60, 3}, {150, 4}}));
    s.feed(32000);
    EXPECT_EQ(s.tiny.encoderCalls(), 0) << "the first window needs 33280 samples";
    s.feed(1280);
    EXPECT_EQ(s.tiny.encoderCalls(), 1);
    EXPECT_EQ(s.partials, std::vector<std::string>{"we"});
    for (int i = 0; i < 10; ++i) s.feed(16640);
    EXPECT_EQ(s.fed, 199680u);
    EXPECT_EQ(s.tiny.encoderCalls(), 11);
    EXPECT_EQ(s.manager.samplesGlobalStart(), 76800) << "one window before the planned end is kept";
    EXPECT_EQ(s.manager.retainedSampleCount(), 122880);
    EXPECT_EQ(s.partials, (std::vector<std::string>{"we", "we use", "we use post"}))
        << "windows without a token call nobody";

    // The word on frame 25 is timed 2.0-2.08 s; the timings are handed out once.
    const auto timings = s.manager.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 2.0);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 2.08);
    EXPECT_EQ(timings[1].tokenId, 2);
    EXPECT_TRUE(s.manager.consumeTokenTimings().empty());

    s.feed(400);
    EXPECT_EQ(s.manager.finish(), "we use post gres");
    const auto words = s.manager.consumeWordTimings();
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, "gres");
    EXPECT_DOUBLE_EQ(words[0].startTime, 12.0);
    EXPECT_EQ(s.manager.displayName(), "Parakeet Unified 0.6B (2080ms)");
}

TEST(StreamingUnifiedAsrManagerTests, FinishDecodesTheLookAheadOnceAndResetStartsAgain) {
    // One second of audio: a single window [0, 16000) with every valid frame decoded.
    Stream short_(burstAudio(13, {{10, 1}}));
    short_.feed(16000);
    EXPECT_EQ(short_.tiny.encoderCalls(), 0);
    EXPECT_EQ(short_.manager.finish(), "we");
    EXPECT_EQ(short_.tiny.encoderCalls(), 1);

    // The stream ends exactly at a window's end: its look-ahead (the word on frame 20) is decoded by one more
    // window without new audio; a second finish decodes nothing.
    Stream s(burstAudio(26, {{3, 1}, {20, 2}}));
    s.feed(33280);
    EXPECT_EQ(s.manager.getPartialTranscript(), "we");
    EXPECT_EQ(s.manager.finish(), "we use");
    EXPECT_EQ(s.tiny.encoderCalls(), 2);
    EXPECT_EQ(s.manager.finish(), "we use");
    EXPECT_EQ(s.tiny.encoderCalls(), 2);

    s.manager.reset();
    EXPECT_EQ(s.manager.getPartialTranscript(), "");
    EXPECT_TRUE(s.manager.consumeTokenTimings().empty());
    s.fed = 0;
    s.feed(33280);
    const auto timings = s.manager.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.24) << "times count from the reset";

    s.manager.cleanup();
    EXPECT_THROW(s.manager.processBufferedAudio(), ASRError);
    EXPECT_THROW(s.manager.finish(), ASRError);
}

TEST(StreamingUnifiedAsrManagerTests, FramesOfAFailedWindowAreDecodedLater) {
    // The first window fails: its word (frame 5) is decoded by the next window, which reaches back over it.
    Stream s(burstAudio(60, {{5, 1}, {20, 2}, {40, 3}}));
    s.tiny.failJoint(true);
    EXPECT_ANY_THROW(s.feed(33280));
    s.tiny.failJoint(false);
    s.feed(16640);
    auto timings = s.manager.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.4);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 1.6);

    // The final window fails: the next finish plans it again instead of losing its frames.
    s.feed(16640);
    s.feed(s.audio.size() - s.fed, false);
    s.tiny.failJoint(true);
    EXPECT_ANY_THROW(s.manager.finish());
    s.tiny.failJoint(false);
    EXPECT_EQ(s.manager.finish(), "we use post");
}

TEST(StreamingUnifiedAsrManagerTests, SegmentCutLeavesTheLastWordPending) {
    const auto timing = [](std::string token, double start) {
        return TokenTiming{std::move(token), 1, start, start + 0.08, 1};
    };
    using Cut = std::optional<std::size_t>;
    struct Case {
        std::vector<TokenTiming> timings;
        bool force;
        Cut cut;
    };
    const std::vector<Case> cases{
        {{}, true, std::nullopt},
        {{timing(" a", 0), timing(" b", 1), timing(" c", 2)}, false, 2},
        {{timing(" a", 0), timing("b", 1), timing("c", 2)}, false, std::nullopt},
        {{timing(" a", 0), timing("b", 1), timing("c", 2)}, true, 3},
        {{timing("a", 0), timing("b", 1)}, false, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(cases[i].timings, cases[i].force), cases[i].cut)
            << i;
    }
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(
        {timing(" a", 0.9), TokenTiming{" b", 1, 1.0, 0.95, 1}, timing(" c", 3.0)}, 1.0);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_DOUBLE_EQ(local[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(local[0].endTime, 0.0) << "a negative end is raised to 0";
    EXPECT_DOUBLE_EQ(local[1].startTime, 2.0);
}

TEST(StreamingUnifiedAsrManagerTests, SegmentsAreRescoredAndTheTextSoFarStaysInFront) {
    using namespace rescoring_fixture;
    installTokenizer();
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Postgres")};
    // "daily" streams before the vocabulary; then "we use post gres daily" from frame 60 on, the CTC model
    // spelling the term at 3.2 s into the audio received after the configuration (frames 100-104).
    Stream s(burstAudio(320, {{10, 5}, {70, 1}, {80, 2}, {100, 3}, {104, 4}, {120, 5}, {300, 2}}));
    s.feed(60 * 1280);
    EXPECT_EQ(s.manager.getPartialTranscript(), "daily");
    s.manager.configureVocabularyBoosting(vocabulary,
                                          test::spellingCtcModels(spelling(" postgres"), blank, 64));
    EXPECT_EQ(s.manager.vocabAudioGlobalStart(), 60 * 1280);

    s.partials.clear();
    while (s.fed < 60 * 1280 + 240000) s.feed(16000);
    EXPECT_EQ(s.manager.getPartialTranscript(), "daily we use Postgres daily");
    EXPECT_EQ(s.partials.back(), "daily we use Postgres daily");
    // The pending "daily" starts at 9.6 s: the retained audio starts one second before it.
    EXPECT_EQ(s.manager.vocabAudioGlobalStart(), 8 * 16000 + 9600);

    s.feed(s.audio.size() - s.fed);
    EXPECT_EQ(s.manager.finish(), "daily we use Postgres daily use");
    const auto timings = s.manager.consumeTokenTimings();
    ASSERT_EQ(timings.size(), 7u);
    EXPECT_EQ(timings[3].token, " post") << "handed-out timings are the recognised tokens'";
}

TEST(StreamingUnifiedAsrManagerTests, WithoutPendingTokensTheVocabularyAudioStaysWithinAWindow) {
    using namespace rescoring_fixture;
    installTokenizer();
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Postgres")};
    Stream s(burstAudio(400, {}));
    s.manager.configureVocabularyBoosting(vocabulary, test::spellingCtcModels(spelling(" postgres"), blank));
    for (int i = 0; i < 25; ++i) {
        s.feed(16000);
        EXPECT_LE(s.manager.vocabAudioSampleCount(), 122880);
    }
    EXPECT_EQ(s.manager.finish(), "");
}

}  // namespace
}  // namespace vocalith
