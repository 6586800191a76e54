/*
 * Tests the plain value types around Parakeet recognition. ASRConfig clamps its concurrency and
 * seam-gap settings. ASRResult computes a real-time factor, can be rescored, and round-trips
 * through JSON. WordTiming merges sub-word tokens into words, and ASRError builds fixed
 * description texts. Language maps raw codes to kinds and scripts, and AudioBuffer is a
 * fixed-capacity ring that refuses overflow.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/AudioBuffer.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/WordTiming.hpp"

using namespace vocalith;

// Concurrency below 1 becomes 1, so 0 and -3 both give 1, while 2 is kept.
TEST(ASRConfigTests, InitialiserNormalisesConcurrencyAndSeamGap) {
    struct Case {
        int64_t concurrency;
        int64_t expected;
    };
    for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{2, 2}}) {
        EXPECT_EQ(ASRConfig(16000, TdtConfig::defaults(), 1024, c.concurrency).parallelChunkConcurrency,
                  c.expected);
    }
    struct Gap {
        double given;
        double expected;
    };
    // The seam gap has a floor of 0.5 seconds. 0.2 is raised to 0.5, 3.0 is kept, and NaN also
    // becomes 0.5, so the floor test does not let NaN through.
    for (const Gap g : {Gap{0.2, 0.5}, Gap{0.5, 0.5}, Gap{3.0, 3.0}, Gap{std::nan(""), 0.5}}) {
        const ASRConfig config(16000, TdtConfig::defaults(), 1024, 4, true, 480000, std::nullopt, false, true,
                               g.given);
        EXPECT_EQ(config.seamGapRepairMinGapSeconds, g.expected);
    }
}

TEST(ASRConfigTests, DefaultsAndMelContextOverride) {
    // defaults() and the default constructor must agree field for field.
    EXPECT_EQ(ASRConfig::defaults(), ASRConfig());
    const ASRConfig config = ASRConfig::defaults();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_EQ(config.tdtConfig.durationBins, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(config.tdtConfig.blankId, 8192);
    EXPECT_EQ(config.streamingThreshold, 480000);
    EXPECT_TRUE(config.melChunkContext());
    for (bool value : {true, false}) {
        EXPECT_EQ(ASRConfig(16000, TdtConfig::defaults(), 1024, 4, true, 480000, value).melChunkContext(),
                  value);
    }
}

TEST(ASRResultTests, RealTimeFactorAndRescoring) {
    // The third field is the audio duration (60) and the fourth is the processing time (2). rtfx
    // divides them, 60 / 2 = 30.
    ASRResult result{"hi",
                     0.9f,
                     60,
                     2,
                     std::vector<TokenTiming>{{"hi", 3, 0, 1, 0.9f}},
                     std::nullopt,
                     std::vector<std::string>{"x"},
                     std::vector<std::string>{"y"}};
    EXPECT_FLOAT_EQ(result.rtfx(), 30.0f);
    result.processingTime = 0;
    // A zero processing time yields positive infinity.
    EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());

    // withRescoring replaces the text and both CTC term lists, here with empty ones. It keeps the
    // token timings and the confidence from the original result.
    const ASRResult rescored = result.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_FALSE(rescored.ctcDetectedTerms);
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.tokenTimings, result.tokenTimings);
    EXPECT_EQ(rescored.confidence, result.confidence);
}

TEST(ASRResultTests, SerialisationLeavesOutAbsentKeysAndRejectsBadDocuments) {
    const ASRResult result{
        "a b",        0.5f,         1.5,         0.25, std::vector<TokenTiming>{{" a", 7, 0.0, 0.08, 0.5f}},
        std::nullopt, std::nullopt, std::nullopt};
    // Serialising leaves out the key of every empty optional, and reading the JSON back gives an
    // equal result.
    const nlohmann::json json = result;
    EXPECT_FALSE(json.contains("performanceMetrics"));
    EXPECT_FALSE(json.contains("ctcAppliedTerms"));
    EXPECT_EQ(json.get<ASRResult>(), result);

    // A null tokenTimings and a missing one both read back as absent, and the unknown key is
    // ignored.
    nlohmann::json noTimings = json;
    noTimings["tokenTimings"] = nullptr;
    noTimings["unknown"] = 3;
    EXPECT_FALSE(noTimings.get<ASRResult>().tokenTimings);
    noTimings.erase("tokenTimings");
    EXPECT_FALSE(noTimings.get<ASRResult>().tokenTimings);

    // A missing required key, a value of the wrong type, or a nested timing without tokenId each
    // throw a nlohmann::json::exception.
    nlohmann::json missing = json;
    missing.erase("duration");
    EXPECT_THROW(missing.get<ASRResult>(), nlohmann::json::exception);
    nlohmann::json wrongKind = json;
    wrongKind["text"] = 4;
    EXPECT_THROW(wrongKind.get<ASRResult>(), nlohmann::json::exception);
    nlohmann::json badNested = json;
    badNested["tokenTimings"][0].erase("tokenId");
    EXPECT_THROW(badNested.get<ASRResult>(), nlohmann::json::exception);

    const ASRPerformanceMetrics metrics{0.1, 0.2, 0.3, 0.6, 25, 100, 37.26f};
    EXPECT_EQ(nlohmann::json(metrics).get<ASRPerformanceMetrics>(), metrics);
}

TEST(ASRResultTests, MetricsSummary) {
    // The summary shows seconds to three decimals (0.1234 → 0.123s) and RTFx and memory to one
    // (512.06 → 512.1 MB). GPU utilisation reads N/A when absent, otherwise a one-decimal
    // percentage (37.26 → 37.3%).
    ASRPerformanceMetrics metrics{0.1234, 1, 2, 3.5, 12.34f, 512.06f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 1.000s\n- Decoder: 2.000s\n"
              "- Total: 3.500s\n- RTFx: 12.3x real-time\n- Peak Memory: 512.1 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 37.26f;
    EXPECT_TRUE(metrics.summary().ends_with("\n- GPU Utilization: 37.3%"));
}

TEST(WordTimingTests, GroupsTokensIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    // Every token gets id 0 and confidence 1, so only its text and times affect grouping.
    const auto t = [](const char* text, double start, double end) {
        return TokenTiming{text, 0, start, end, 1};
    };
    // A leading ▁ or space starts a new word, and other tokens join the current one, which keeps
    // the first start. <blank> adds no text and does not split ab, whose end becomes b's 6. <pad>
    // and the empty token leave a at its own end of 1. Words that are only white space, including
    // tab and no-break space, are dropped, but a trailing line break stays part of the word.
    const std::vector<Case> cases{
        {"marks",
         {t("\u2581Hel", 0, 0.2), t("lo", 0.2, 0.3), t("\u2581world", 0.4, 0.6)},
         {{"Hello", 0, 0.3}, {"world", 0.4, 0.6}}},
        {"spaces", {t(" the", 1.0, 1.1), t(" cat", 1.2, 1.3)}, {{"the", 1.0, 1.1}, {"cat", 1.2, 1.3}}},
        {"unmarked first", {t("ing", 0, 0.1)}, {{"ing", 0, 0.1}}},
        {"blank inside", {t("\u2581a", 0, 1), t("<blank>", 1, 5), t("b", 5, 6)}, {{"ab", 0, 6}}},
        {"pad at end", {t("\u2581a", 0, 1), t("<pad>", 1, 5), t("", 5, 9)}, {{"a", 0, 1}}},
        {"lone mark", {t("\u2581", 0.5, 0.6), t("ok", 0.6, 0.7)}, {{"ok", 0.6, 0.7}}},
        {"white space only", {t("\u2581\t", 0, 1), t("\u2581x\u00A0", 1, 2)}, {{"x", 1, 2}}},
        {"line break kept", {t("\u2581x\n", 0, 1)}, {{"x\n", 0, 1}}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
}

TEST(ASRErrorTests, DescriptionTexts) {
    // For the wrapping errors, the underlying exception's message follows the colon.
    const auto underlying = std::make_exception_ptr(std::runtime_error("disk gone"));
    const std::vector<std::pair<ASRError, std::string>> cases{
        {ASRError::processingFailed("bad"), "ASR processing failed: bad"},
        {ASRError::unsupportedPlatform("Needs a newer runtime"), "Needs a newer runtime"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: disk gone"},
        {ASRError::fileAccessFailed("/tmp/a.wav", underlying),
         "Failed to access audio file at /tmp/a.wav: disk gone"},
        {ASRError::encoderInstantiationFailed("x"), "Encoder failed to instantiate: x"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet models."},
        {ASRError::modelCompilationFailed(), "Model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) {
        // errorDescription and what() must give the same text.
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(LanguageTests, RawValuesAndScripts) {
    // Exactly 28 languages, in a fixed order from en to el.
    ASSERT_EQ(Language::allCases().size(), 28u);
    EXPECT_EQ(Language::allCases().front().rawValue(), "en");
    EXPECT_EQ(Language::allCases().back().rawValue(), "el");
    const auto serbian = Language::fromRawValue("sr");
    ASSERT_TRUE(serbian);
    EXPECT_EQ(*serbian, Language::Kind::serbian);
    EXPECT_EQ(serbian->script(), Script::cyrillic);
    EXPECT_EQ(Language::fromRawValue("el")->script(), Script::greek);
    EXPECT_EQ(Language::fromRawValue("bs")->script(), Script::latin);
    // Lookup is exact: upper case, region tags, "auto" and the empty string all give no language.
    for (const char* text : {"auto", "EN", "en-US", ""}) EXPECT_FALSE(Language::fromRawValue(text)) << text;
    // Every case round-trips through its raw value.
    for (const Language& language : Language::allCases())
        EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
}

TEST(AudioBufferTests, RingKeepsOrderAcrossTheWrapAndRefusesOverflow) {
    AudioBuffer buffer(4);
    buffer.append({1, 2, 3});
    // Taking two samples leaves 3 behind. Adding 4, 5 and 6 then fills all four slots by wrapping
    // past the end, so utilisation is 1.
    EXPECT_EQ(buffer.getChunk(2), (std::vector<float>{1, 2}));
    buffer.append({4, 5, 6});  // wraps past the end of storage
    EXPECT_FLOAT_EQ(buffer.utilization(), 1.0f);
    EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{3, 4, 5, 6}));
    // A full buffer refuses one more sample with an ASRError and keeps its four samples.
    EXPECT_THROW(buffer.append({7}), ASRError);
    EXPECT_EQ(buffer.availableSamples(), 4);
    // getChunk gives nothing when fewer samples are held than asked for, and nothing when asked
    // for zero.
    EXPECT_FALSE(buffer.getChunk(5));
    EXPECT_FALSE(buffer.getChunk(0));
    // With the flag true, a request for 5 returns the 4 that are held and empties the buffer, so
    // the next request for 1 finds nothing.
    EXPECT_EQ(buffer.getChunkWithPartial(5, true), (std::vector<float>{3, 4, 5, 6}));
    EXPECT_FALSE(buffer.getChunkWithPartial(1, true));
    buffer.append({8});
    buffer.clear();
    EXPECT_EQ(buffer.availableSamples(), 0);

    // A zero-capacity buffer accepts an empty append but refuses any sample, and reports
    // utilisation 0.
    AudioBuffer none(0);
    EXPECT_NO_THROW(none.append({}));
    EXPECT_THROW(none.append({1}), ASRError);
    EXPECT_EQ(none.utilization(), 0.0f);
}
