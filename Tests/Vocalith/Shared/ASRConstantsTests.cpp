/*
 * Checks the encoder frame count and the minimum sample count for a sample rate. It also checks
 * which vocabulary ids count as punctuation, how token text is matched to a script, and how the
 * best in-script candidate is picked from top-k logits together with its softmax probability.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

using namespace vocalith;

TEST(ASRConstantsTests, FrameAndSampleArithmetic) {
    // Frames are samples divided by 1280, rounded up. 1 sample gives 1 frame, and 240000 / 1280 =
    // 187.5 gives 188.
    for (const auto& [samples, frames] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {1280, 1}, {240000, 188}}) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
    // The minimum is three tenths of a second of samples: 0.3 × 16000 = 4800 and 0.3 × 44100 =
    // 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
}

// A token counts as punctuation when, after removing at most one leading space or U+2581
// word-start mark, it is a single mark from the recognised set. The full-width "！" counts. ".." is
// two marks, and "▁▁." keeps a second mark after stripping. "," is not in the recognised set.
TEST(ASRConstantsTests, PunctuationTokenIdsStripOneLeadingMark) {
    const std::unordered_map<int64_t, std::string> vocabulary{
        {1, "."}, {2, "\u2581."}, {3, " ?"}, {4, ".."}, {5, "\u2581\u2581."}, {6, ","}, {7, "\u2581\uFF01"}};
    EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::unordered_set<int64_t>{1, 2, 3, 7}));
}

// The empty string matches every script. Digits, spaces and ASCII punctuation fit any script. A
// tab or a truncated UTF-8 sequence matches none.
TEST(TokenLanguageFilterTests, ScriptTest) {
    struct Case { const char* text; bool latin, cyrillic, greek; };
    const Case cases[]{
        {"Hello, 42 world!", true, false, false},
        {"\u043F\u0440\u0438\u0432\u0435\u0442, 42", false, true, false},
        {"", true, true, true},
        {"caf\u00E9", true, false, false},
        {"\u03B1\u03B2 7", false, false, true},
        {"a\tb", false, false, false},     // control characters match no script
        {"\xC3", false, false, false},     // truncated UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::latin), c.latin) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::cyrillic), c.cyrillic) << c.text;
        EXPECT_EQ(TokenLanguageFilter::matches(c.text, Script::greek), c.greek) << c.text;
    }
}

TEST(TokenLanguageFilterTests, FilterTopKPicksBestCandidateInScript) {
    const std::unordered_map<int64_t, std::string> vocabulary{
        {10, "\u2581hello"}, {20, "\u2581\u043C\u0438\u0440"}, {40, "\u2581"}};
    const std::vector<int64_t> ids{10, 20, 30};
    const std::vector<float> logits{5, 4, 1};
    // Id 30 has no vocabulary entry and id 10 is Latin, so 20 wins. Its probability is a softmax
    // over all three logits: e^4 / (e^5 + e^4 + e^1), which is the expression below after dividing
    // by e^5.
    const auto best = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->tokenId, 20);
    EXPECT_FLOAT_EQ(best->probability, std::exp(-1.0f) / (1 + std::exp(-1.0f) + std::exp(-4.0f)));

    // No candidate is Greek, and empty input yields nothing.
    EXPECT_FALSE(TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::greek));
    EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocabulary, Script::latin));
    // A piece that is only the mark fits every script; a non-finite top logit gives probability 0.
    const std::vector<int64_t> markOnly{40};
    const std::vector<float> infinite{INFINITY};
    EXPECT_EQ(TokenLanguageFilter::filterTopK(markOnly, infinite, vocabulary, Script::greek),
              (TokenLanguageFilter::Candidate{40, 0}));
    // The NaN logit is skipped, and of the two equal logits of 2, the earlier position is
    // returned.
    const std::vector<float> withNaN{NAN, 2, 2};
    const std::vector<int64_t> twice{10, 10, 40};
    const auto first = TokenLanguageFilter::filterTopK(twice, withNaN, vocabulary, Script::latin);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tokenId, 10);  // equal logits: the first wins, and NaN never does
}
