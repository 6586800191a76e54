/*
 * Checks the offline unified recogniser end to end against the tiny models from TinyUnifiedModels,
 * where a noise burst of n frames reads back as token n and every encoder call is counted. Offline
 * builds those models for a 240000-sample window and installs them into a 13/13 int8 manager.
 * Tests drive transcribe, transcribeWithTimings or the appendAudio/finish streaming calls, then
 * compare text, encoder-call counts and token times. The static helpers tokenTimings and
 * timingsForRescoredText are checked directly on hand-built tokens. Vocabulary boosting is checked
 * with CTC models that spell one term.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Support/TempDir.hpp"
#include "TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ScriptedCtcModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/RescoredTokenTimings.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/WordTiming.hpp"

namespace vocalith {
namespace {

using test::Burst;
using test::burstAudio;

// Copies the samples into a 16 kHz mono float buffer and sets the frame length to the full count,
// so every copied sample counts as audio.
platform::audio::PcmBuffer pcm(const std::vector<float>& samples) {
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatMono(16000),
                                      static_cast<uint32_t>(samples.size()));
    buffer.setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    return buffer;
}

struct Offline {
    Offline() { manager.installModels(tiny.models(dir)); }
    quillet::test::TempDir dir;
    // The 240000-sample window gives the encoder 240000 / 160 + 1 = 1501 mel frames.
    test::TinyUnifiedModels tiny{240000};
    UnifiedAsrManager manager{std::nullopt, test::unifiedConfig(13, 13), UnifiedEncoderPrecision::int8};
};

// Reduces timings to (token, start) pairs, so the tests compare only text and start times.
std::vector<std::pair<std::string, double>> startTimes(const std::vector<TokenTiming>& timings) {
    std::vector<std::pair<std::string, double>> result;
    for (const auto& timing : timings) result.emplace_back(timing.token, timing.startTime);
    return result;
}

TEST(UnifiedAsrManagerTests, LongRecordingIsDecodedInOverlappingWindowsAndMergedOnce) {
    // 300 frames (24 s): windows [0, 239360) and [207360, 384000), overlapping over frames 162 to 187. The
    // word on frames 170-171 is heard by both windows and kept once.
    Offline offline;
    // A token starts at its burst's first frame times 0.08 s, so frame 170 gives 13.6 s. A burst
    // of n frames reads as token n, so {170, 2} is a second "use".
    const auto audio =
        burstAudio(300, {{10, 1}, {30, 2}, {60, 3}, {100, 4}, {150, 5}, {170, 2}, {200, 1}, {250, 3}});
    const auto result = offline.manager.transcribeWithTimings(audio);
    // Two encoder calls means one per window. The word in the overlap still shows up once in the
    // text and once in the timings.
    EXPECT_EQ(offline.tiny.encoderCalls(), 2);
    EXPECT_EQ(result.text, "we use post gres daily use we post");
    const std::vector<std::pair<std::string, double>> expected{
        {" we", 0.8},     {" use", 2.4},  {" post", 4.8}, {" gres", 8.0},
        {" daily", 12.0}, {" use", 13.6}, {" we", 16.0},  {" post", 20.0}};
    const auto starts = startTimes(result.tokenTimings);
    ASSERT_EQ(starts.size(), expected.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(starts[i].first, expected[i].first) << i;
        EXPECT_NEAR(starts[i].second, expected[i].second, 1e-9) << i;
    }
    EXPECT_EQ(offline.manager.transcribe(audio), result.text) << "each transcription starts afresh";
}

TEST(UnifiedAsrManagerTests, WindowCountFollowsTheLayout) {
    // 239360 samples fit in one batch window, while 240000 run 640 samples past it and need a
    // second. Empty audio never reaches the encoder, and silence decodes to empty text.
    for (const auto& [samples, windows] : {std::pair<std::size_t, int64_t>{239360, 1}, {240000, 2}, {0, 0}}) {
        Offline offline;
        EXPECT_EQ(offline.manager.transcribe(std::vector<float>(samples, 0.0f)), "") << samples;
        EXPECT_EQ(offline.tiny.encoderCalls(), windows) << samples;
    }
}

TEST(UnifiedAsrManagerTests, AFailedLoadPassesTheErrorOnWithAHintForTheInt8Encoder) {
    quillet::test::TempDir empty;
    // Loading from an empty directory must fail for each precision. CaptureFd collects what the
    // loader logs, so the test can check that only the int8 path adds the fp16 retry hint.
    for (const auto precision : UnifiedEncoderPrecision::allCases()) {
        UnifiedAsrManager offline(std::nullopt, test::unifiedConfig(13, 13), precision);
        quillet::test::CaptureFd capture;
        EXPECT_ANY_THROW(offline.loadModels(empty.path()));
        const std::string log = capture.finish();
        const bool hinted = log.find(
                                "int8 unified encoder failed to load. The model runtime may be unable to run "
                                "an int8 encoder even from an intact download — retry with encoderPrecision: "
                                ".fp16. Underlying error: ") != std::string::npos;
        EXPECT_EQ(hinted, precision == UnifiedEncoderPrecision::int8) << log;
        EXPECT_THROW(offline.transcribe(std::vector<float>(16000, 0.0f)), ASRError)
            << "nothing was installed";
    }
}

TEST(UnifiedAsrManagerTests, TokenTimingsClipToTheNextTokenAndTheClip) {
    const ChunkProcessor::Vocabulary vocabulary{{1, "▁a"}, {2, "b"}, {3, "▁c"}};
    // Two tokens on frame 10, an id without a piece, and a last token on frame 12 of a 1 s clip.
    const std::vector<TokenEntry> merged{
        {1, 10, 0.9f, 0}, {2, 10, 0.8f, 0}, {99, 11, 0.5f, 0}, {3, 12, 0.7f, 0}};
    // Frames are 0.08 s long. " a" and "b" share frame 10, so " a" ends where "b" starts and has
    // zero length, and "b" ends one frame on at 0.88. Id 99 has no vocabulary piece and yields no
    // timing. " c" starts at 0.96 and stops at the 1.0 s clip length. A piece's "▁" becomes a
    // leading space.
    const auto timings = UnifiedAsrManager::tokenTimings(merged, 0.08, vocabulary, 1.0);
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.8);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.8);
    EXPECT_EQ(timings[1].token, "b");
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.88);
    EXPECT_DOUBLE_EQ(timings[2].startTime, 0.96);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 1.0);
    EXPECT_EQ(timings[2].tokenId, 3);
}

TEST(UnifiedAsrManagerTests, StreamingInterfaceBuffersUntilFinish) {
    Offline offline;
    std::vector<std::string> partials;
    offline.manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // Finishing with nothing buffered returns empty text and still reports one empty partial.
    EXPECT_EQ(offline.manager.finish(), "");
    EXPECT_EQ(partials, std::vector<std::string>{""});

    const auto audio = burstAudio(40, {{5, 1}, {20, 2}});
    offline.manager.appendAudio(pcm(std::vector<float>(audio.begin(), audio.begin() + 20000)));
    offline.manager.appendAudio(pcm(std::vector<float>(audio.begin() + 20000, audio.end())));
    offline.manager.processBufferedAudio();
    // The offline manager only buffers here: the 51200 samples from two appends run no encoder
    // until finish.
    EXPECT_EQ(offline.tiny.encoderCalls(), 0);

    // A failed finish keeps the audio, so a second one transcribes it.
    offline.tiny.failJoint(true);
    EXPECT_ANY_THROW(offline.manager.finish());
    offline.tiny.failJoint(false);
    // A one-frame burst at frame 5 and a two-frame burst at frame 20 read as "we" and "use".
    EXPECT_EQ(offline.manager.finish(), "we use");
    EXPECT_EQ(offline.manager.getPartialTranscript(), "we use");
    EXPECT_EQ(partials.back(), "we use");
    EXPECT_EQ(offline.manager.finish(), "") << "the buffer was emptied";

    // After cleanup no models remain, so transcribe throws ASRError.
    offline.manager.cleanup();
    EXPECT_THROW(offline.manager.transcribe(audio), ASRError);
    EXPECT_EQ(offline.manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
}

TEST(UnifiedAsrManagerTests, RescoredTextComesWithTimingsOfTheRescoredWords) {
    using namespace rescoring_fixture;
    installTokenizer();
    Offline offline;
    // "we use post gres daily": the CTC model spells the term over post and gres (3.2 s to 3.6 s).
    const auto audio = burstAudio(100, {{10, 1}, {20, 2}, {40, 3}, {44, 4}, {60, 5}});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Postgres")};
    offline.manager.configureVocabularyBoosting(vocabulary,
                                                test::spellingCtcModels(spelling(" postgres"), blank, 64));

    const auto result = offline.manager.transcribeWithTimings(audio);
    EXPECT_EQ(result.text, "we use Postgres daily");
    // transcribe yields the same rescored text as transcribeWithTimings.
    EXPECT_EQ(offline.manager.transcribe(audio), result.text);
    ASSERT_EQ(result.tokenTimings.size(), 4u);
    EXPECT_EQ(result.tokenTimings[0].token, " we");
    EXPECT_EQ(result.tokenTimings[1].token, " use");
    EXPECT_EQ(result.tokenTimings[2].token, " Postgres");
    EXPECT_DOUBLE_EQ(result.tokenTimings[2].startTime, 3.2);
    EXPECT_DOUBLE_EQ(result.tokenTimings[2].endTime, 3.6);
    EXPECT_EQ(result.tokenTimings[3].token, " daily");
    EXPECT_DOUBLE_EQ(result.tokenTimings[3].startTime, 4.8);
    const auto words = buildWordTimings(result.tokenTimings);
    std::string rebuilt;
    for (const auto& word : words) rebuilt += (rebuilt.empty() ? "" : " ") + word.word;
    EXPECT_EQ(rebuilt, result.text) << "the timings spell the text they come with";
}

TEST(UnifiedAsrManagerTests, RescoredTimingsFollowTheWordsTheRescoringKeptOrReplaced) {
    // Every token shares id 7 and probability 0.5, so only text and times affect the result.
    const auto timing = [](std::string token, double start, double end) {
        return TokenTiming{std::move(token), 7, start, end, 0.5f};
    };
    // "a bc d e": "bc" is two tokens; the last word runs to 1.0 s.
    const std::vector<TokenTiming> recognised{timing("▁a", 0.0, 0.2), timing("▁b", 0.2, 0.3),
                                              timing("c", 0.3, 0.4), timing(" d", 0.4, 0.6),
                                              timing(" e", 0.6, 1.0)};
    struct Case {
        std::string text;
        std::vector<std::tuple<std::string, double, double>> expected;
    };
    // A word's span comes from its tokens, so "bc" spans 0.2-0.4. A replacement for several words
    // takes the first word's start and the last word's end. The two words that replace "d" share
    // its 0.4-0.6 span in halves. New words get a plain-space token, while kept words keep their
    // original pieces.
    const std::vector<Case> cases{
        {"a bc d e",
         {{"▁a", 0.0, 0.2}, {"▁b", 0.2, 0.3}, {"c", 0.3, 0.4}, {" d", 0.4, 0.6}, {" e", 0.6, 1.0}}},
        // Two words become one: the new word spans both.
        {"a X e", {{"▁a", 0.0, 0.2}, {" X", 0.2, 0.6}, {" e", 0.6, 1.0}}},
        // One word becomes two: they share its span.
        {"a bc Y Z e",
         {{"▁a", 0.0, 0.2},
          {"▁b", 0.2, 0.3},
          {"c", 0.3, 0.4},
          {" Y", 0.4, 0.5},
          {" Z", 0.5, 0.6},
          {" e", 0.6, 1.0}}},
        // The last word replaced.
        {"a bc d E",
         {{"▁a", 0.0, 0.2}, {"▁b", 0.2, 0.3}, {"c", 0.3, 0.4}, {" d", 0.4, 0.6}, {" E", 0.6, 1.0}}},
    };
    for (const Case& c : cases) {
        const auto timings = timingsForRescoredText(recognised, c.text);
        ASSERT_EQ(timings.size(), c.expected.size()) << c.text;
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_EQ(timings[i].token, std::get<0>(c.expected[i])) << c.text << " " << i;
            EXPECT_NEAR(timings[i].startTime, std::get<1>(c.expected[i]), 1e-9) << c.text << " " << i;
            EXPECT_NEAR(timings[i].endTime, std::get<2>(c.expected[i]), 1e-9) << c.text << " " << i;
        }
    }
}

}  // namespace
}  // namespace vocalith
