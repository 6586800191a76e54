/*
 * Tests rescorer pieces that need no model: the default configuration read from the environment,
 * the adaptive weight factor, grouping token timings into words, the raw-value forms of its record
 * kinds and creation from a tokenizer folder. Only creation touches the file system, through a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using Rescorer = VocabularyRescorer;

namespace {

// Each token lasts 0.08 s, so a word ends at its last token's start plus 0.08.
TokenTiming timedToken(std::string piece, double start) { return {std::move(piece), 0, start, start + 0.08, 1.0f}; }

using Range = std::optional<std::pair<int64_t, int64_t>>;

}  // namespace

// The default configuration is made once per process, so any earlier test of this program may already
// have made it: it is read in a process of its own (the threadsafe style starts this program afresh).
TEST(VocabularyRescorer, DefaultConfigurationReadsTheEnvironmentOnce) {
    // The death-test style is process-wide, so the previous one is restored at the end.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child inherits these: rescue off, an unparsable pivot that leaves the third value at 1,
    // and a 0.25 spotter floor. Changing the variable afterwards must not alter a second read.
    ScopedEnv rescue("VOCALITH_SPOTTER_RESCUE", "off");
    ScopedEnv pivot("VOCALITH_CBW_TAPER_PIVOT", "four");
    ScopedEnv similarity("VOCALITH_SPOTTER_MIN_SIM", "0.25");
    const auto readTwice = [] {
        const Rescorer::Config expected{true, 3, 1, 2.0f, 0.25f, 0.0f, false};
        bool same = Rescorer::Config::defaults() == expected;
        setenv("VOCALITH_SPOTTER_RESCUE", "on", 1);
        same = same && Rescorer::Config::defaults() == expected;
        // The exit code carries the result out of the child process.
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(readTwice(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(VocabularyRescorer, AdaptiveWeight) {
    const Rescorer::Config plain{true, 3, 1, 2.0f, 0, 0, true};
    const Rescorer::Config tapered{true, 3, 4, 2.0f, 0, 0, true};
    const Rescorer::Config off{false, 3, 4, 2.0f, 0, 0, true};
    struct Case {
        const Rescorer::Config& config;
        int64_t tokens;
        float factor;
    };
    // Without taper, 6 tokens give 1.3 and 12 give 1.6, 0.3 per doubling past 3. With the third
    // value at 4, fewer tokens give (tokens/4)²: 2 gives 0.25, 3 gives 0.5625, and 0 counts as 1.
    // With adaptation off the factor stays 1.
    const Case cases[] = {
        {plain, 1, 1.0f},      {plain, 3, 1.0f},      {plain, 6, 1.3f},   {plain, 12, 1.6f},
        {tapered, 2, 0.25f},   {tapered, 1, 0.0625f}, {tapered, 0, 0.0625f}, {tapered, 3, 0.5625f},
        {tapered, 6, 1.3f},    {off, 1, 1.0f},        {off, 12, 1.0f},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.config.adaptiveCbw(3.0f, c.tokens), 3.0f * c.factor, 1e-5f) << c.tokens;
    }
}

TEST(VocabularyRescorer, WordTimingsFromTokens) {
    struct Case {
        std::vector<TokenTiming> tokens;
        std::vector<Rescorer::WordTiming> words;
    };
    // A piece starting with the word mark or a space begins a word and later pieces extend it. The
    // range is half-open over token indices, so "Yor" and "k" at 1 and 2 give 1 to 3.
    const Case cases[] = {
        {{timedToken("\u2581New", 0.0), timedToken("\u2581Yor", 0.4), timedToken("k", 0.5)},
         {{"New", 0.0, 0.0 + 0.08, Range{{0, 1}}}, {"York", 0.4, 0.5 + 0.08, Range{{1, 3}}}}},
        // A skipped token inside a word keeps the text but loses the token range.
        {{timedToken("\u2581New", 0.0), timedToken("\u2581Yor", 0.4), timedToken("<blank>", 0.45), timedToken("k", 0.5)},
         {{"New", 0.0, 0.0 + 0.08, Range{{0, 1}}}, {"York", 0.4, 0.5 + 0.08, std::nullopt}}},
        // Skipped tokens after a word change neither its end nor its range.
        {{timedToken("go", 0.0), timedToken("<pad>", 0.3), timedToken("", 0.4)}, {{"go", 0.0, 0.0 + 0.08, Range{{0, 1}}}}},
        // A lone marker gives the next word neither text nor start time; a word of spaces is dropped.
        {{timedToken("\u2581", 0.0), timedToken("ok", 0.2), timedToken("\u2581  ", 0.4), timedToken(" x", 0.6)},
         {{"ok", 0.2, 0.2 + 0.08, Range{{1, 2}}}, {"x", 0.6, 0.6 + 0.08, Range{{3, 4}}}}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Rescorer::buildWordTimings(c.tokens), c.words);
}

TEST(VocabularyRescorer, RecordsAndCreation) {
    EXPECT_EQ(Rescorer::CandidateOrigin::fromRawValue("spotterRescue"), Rescorer::CandidateOrigin::Kind::spotterRescue);
    // Raw values match exactly, so "Applied" is rejected, and a parsed value gives back its
    // string.
    EXPECT_EQ(Rescorer::LegacyApplicationOutcome::fromRawValue("Applied"), std::nullopt);
    EXPECT_EQ(Rescorer::LegacyApplicationOutcome::fromRawValue("supersededByOverlap")->rawValue(), "supersededByOverlap");

    TempDir dir;
    try {
        (void)Rescorer::create(CtcKeywordSpotter(CtcModels{}, 0), {}, Rescorer::Config::defaults(), dir.path());
        FAIL() << "a folder without a tokenizer must fail";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }

    // One BPE entry and no merges suffice. A created rescorer has no BK-tree, no debug mode and
    // tree distance 3.
    quillet::test::writeFile(dir / "tokenizer.json", R"({"model": {"type": "BPE", "merges": [], "vocab": {"a": 1}}})");
    const auto rescorer =
        Rescorer::create(CtcKeywordSpotter(CtcModels{}, 0), {}, Rescorer::Config::defaults(), dir.path());
    EXPECT_NE(rescorer.ctcTokenizer(), nullptr);
    EXPECT_FALSE(rescorer.useBKTree());
    EXPECT_FALSE(rescorer.bkTree().has_value());
    EXPECT_FALSE(rescorer.debugMode());
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
}
