/*
 * Exercises VocabularyRescorer's CTC comparison of a vocabulary term against the transcript's
 * phrase, using the fixture's letter tokenizer and spelled log-probabilities so every score is
 * known in advance. evaluateCTCMatch takes a candidate, the frames, the frame length, a boost and
 * a margin. It reports whether it compared, whether to replace, the scores and a reason. The
 * length-ratio and stopword rules and tokenRange are checked apart from any audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "RescoringFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using quillet::test::TempDir;
using Rescorer = VocabularyRescorer;
using namespace vocalith::rescoring_fixture;

namespace {

// The leading space becomes the word mark, so the ids match a word-initial ▁postgres.
std::vector<int64_t> tokensOf(const std::string& word) { return spelling(" " + word); }

// Every candidate carries the tokens of postgres, similarity 0.9 and words 0 and 1; only the
// phrase, the term and the window differ.
Rescorer::CTCMatchCandidate candidate(std::string phrase, std::string term, double start, double end) {
    Rescorer::CTCMatchCandidate result;
    result.originalPhrase = std::move(phrase);
    result.vocabTerm = std::move(term);
    result.vocabTokens = tokensOf("postgres");
    result.similarity = 0.9f;
    result.spanLength = 2;
    result.spanIndices = {0, 1};
    result.spanStartTime = start;
    result.spanEndTime = end;
    return result;
}

Rescorer rescorer(std::shared_ptr<CtcTokenizer> tokenizer, bool adaptive = true) {
    // The first config field switches the adaptive boost, and the spotter has no models.
    return Rescorer(CtcKeywordSpotter(CtcModels{}, 0), {}, {adaptive, 3, 1, 2.0f, 0, 0, true}, std::move(tokenizer));
}

}  // namespace

TEST(CtcMatchEvaluation, TermWinsWhereTheAudioSpellsIt) {
    TempDir dir;
    const auto subject = rescorer(letterTokenizer(dir));
    // The audio spells "▁postgres": the transcript's extra word mark between "post" and "gres" has no frame.
    const auto logProbs = spelled(tokensOf("postgres"));
    // With two leading blank frames of 0.08 s, the nine tokens of ▁postgres fill frames 2 to 10,
    // so the window from 0.16 to 0.88 s covers exactly them.
    const auto result = subject.evaluateCTCMatch(candidate("post gres", "Postgres", 0.16, 0.88), logProbs, 0.08, 0.0f, 0.1);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_TRUE(result.shouldReplace);
    ASSERT_TRUE(result.rawVocabularyCTCScore && result.rawOriginalCTCScore);
    EXPECT_GT(*result.rawVocabularyCTCScore, *result.rawOriginalCTCScore);
    EXPECT_EQ(result.effectiveBoost, 0.0f);
    EXPECT_EQ(result.replacement, "Postgres");
    // The reason prints scores to two decimals, so the expected text is built from the result's
    // own scores.
    char expected[160];
    std::snprintf(expected, sizeof expected, "CTC-vs-CTC (multi-word): 'Postgres'=%.2f > 'post gres'=%.2f",
                  result.boostedVocabScore, result.originalScore);
    EXPECT_EQ(result.reason, expected);

    // The same audio with the transcript's own spelling: the transcript keeps its words unless boosted.
    const auto kept = subject.evaluateCTCMatch(candidate("postgres", "Postgres", 0.16, 0.88), logProbs, 0.08, -1.0f, 0.1);
    EXPECT_FALSE(kept.shouldReplace);
    EXPECT_NE(kept.reason.find("<= 'postgres'="), std::string::npos) << kept.reason;
}

TEST(CtcMatchEvaluation, CapitalisationAndAdaptiveBoost) {
    TempDir dir;
    const auto logProbs = spelled(tokensOf("postgres"));
    auto spoken = candidate("Post gres", "postgres", 0.16, 0.88);
    const auto result = rescorer(letterTokenizer(dir)).evaluateCTCMatch(spoken, logProbs, 0.08, 3.0f, 0.1);
    // The term is stored in lower case, but the replacement takes the capital of the spoken
    // phrase.
    EXPECT_EQ(result.replacement, "Postgres");
    // Nine term tokens against a reference of three: 1 + 0.3 log2(3).
    ASSERT_TRUE(result.effectiveBoost.has_value());
    // With log2(3) about 1.585, the factor is about 1.475, giving a boost near 4.43.
    EXPECT_NEAR(*result.effectiveBoost, 3.0f * (1.0f + 0.3f * std::log2(3.0f)), 1e-5f);
    const auto flat = rescorer(letterTokenizer(dir), false).evaluateCTCMatch(spoken, logProbs, 0.08, 3.0f, 0.1);
    EXPECT_EQ(flat.effectiveBoost, 3.0f);
}

TEST(CtcMatchEvaluation, UnavailableEvidence) {
    TempDir dir;
    const auto logProbs = spelled(tokensOf("postgres"));
    // Without a tokenizer nothing is compared and originalScore is minus infinity. The term's
    // score from its stored tokens is still reported.
    const auto noTokenizer = rescorer(nullptr).evaluateCTCMatch(candidate("post gres", "Postgres", 0.16, 0.88), logProbs,
                                                                0.08, 3.0f, 0.1);
    EXPECT_FALSE(noTokenizer.comparisonWasPerformed);
    EXPECT_FALSE(noTokenizer.shouldReplace);
    EXPECT_EQ(noTokenizer.reason, "No tokenizer available");
    EXPECT_EQ(noTokenizer.originalScore, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(noTokenizer.replacement, "Postgres");
    EXPECT_TRUE(noTokenizer.rawVocabularyCTCScore.has_value());

    const auto subject = rescorer(letterTokenizer(dir));
    // A window that holds none of the term's frames, and windows that cannot be computed, never replace.
    const struct {
        double start, end, frame, margin;
    } windows[] = {{5.0, 6.0, 0.08, 0.1}, {0.16, 0.88, 0.0, 0.1}, {0.16, NAN, 0.08, 0.1}, {0.16, 0.88, 0.08, INFINITY}};
    // The fixture has 13 frames, 1.04 s at 0.08 s each, so 5 to 6 s lies past the end. A zero
    // frame length, a NaN end and an infinite margin give no usable window either, and none of
    // them yield a term score.
    for (const auto& w : windows) {
        const auto result = subject.evaluateCTCMatch(candidate("post gres", "Postgres", w.start, w.end), logProbs,
                                                     w.frame, 3.0f, w.margin);
        EXPECT_FALSE(result.shouldReplace) << w.start << " " << w.frame;
        EXPECT_FALSE(result.rawVocabularyCTCScore.has_value());
    }
}

TEST(CtcMatchEvaluation, LexicalRules) {
    const auto subject = rescorer(nullptr);
    // Length rule: short words far shorter than the term must be very similar.
    EXPECT_FLOAT_EQ(subject.checkLengthRatioRules("kub", "Kubernetes", 0.3f, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(subject.checkLengthRatioRules("kubern", "Kubernetes", 0.6f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(subject.checkLengthRatioRules("kub", "Kubernetes", 0.3f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(subject.checkLengthRatioRules("kub", "", 0.3f, 0.5f), 0.5f);

    // A lone stopword is skipped outright.
    const auto single = subject.checkStopwordRules("got", 1, {"got"}, "Gotham", 0.5f);
    EXPECT_TRUE(single.shouldSkip);
    EXPECT_FLOAT_EQ(single.adjustedMinSimilarity, 0.5f);
    // A span made only of stopwords is kept, but it must reach 0.85.
    const auto span = subject.checkStopwordRules("in the", 2, {"in", "the"}, "cloud", 0.55f);
    EXPECT_FALSE(span.shouldSkip);
    EXPECT_FLOAT_EQ(span.adjustedMinSimilarity, 0.85f);
    // One ordinary word in the span leaves the floor as given.
    EXPECT_FLOAT_EQ(subject.checkStopwordRules("got it", 2, {"got", "milk"}, "x", 0.55f).adjustedMinSimilarity, 0.55f);
    EXPECT_FLOAT_EQ(subject.checkStopwordRules("The cloud", 2, {"The", "cloud"}, "x", 0.9f).adjustedMinSimilarity, 0.9f);
    // The list sizes are pinned so that any edit to either list shows up here.
    EXPECT_EQ(Rescorer::stopwords().size(), 122u);
    EXPECT_EQ(Rescorer::multiWordStopwords().size(), 83u);
}

TEST(CtcMatchEvaluation, TokenRangeOfSpan) {
    using Range = std::optional<std::pair<int64_t, int64_t>>;
    const auto words = [](Range second, Range third) {
        return std::vector<Rescorer::WordTiming>{{"a", 0, 0, Range{{0, 5}}}, {"b", 0, 0, Range{{5, 5}}},
                                                 {"c", 0, 0, second}, {"d", 0, 0, third}};
    };
    // Ranges of adjacent words that meet end to start merge into one, here 5 to 9.
    EXPECT_EQ(Rescorer::tokenRange({2, 3}, words(Range{{5, 7}}, Range{{7, 9}})), (Range{{5, 9}}));
    // A gap between 7 and 8 gives no range, as does a word without a range.
    EXPECT_EQ(Rescorer::tokenRange({2, 3}, words(Range{{5, 7}}, Range{{8, 9}})), std::nullopt);
    EXPECT_EQ(Rescorer::tokenRange({2, 3}, words(Range{{5, 7}}, std::nullopt)), std::nullopt);
    // A span that leaves out word 2, an index past the last word, or no indices at all each give
    // no range.
    EXPECT_EQ(Rescorer::tokenRange({1, 3}, words(Range{{5, 7}}, Range{{7, 9}})), std::nullopt);
    EXPECT_EQ(Rescorer::tokenRange({3, 4}, words(Range{{5, 7}}, Range{{7, 9}})), std::nullopt);
    EXPECT_EQ(Rescorer::tokenRange({}, words(Range{{5, 7}}, Range{{7, 9}})), std::nullopt);
}
