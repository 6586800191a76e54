/*
 * Tests the vocabulary rescorer's choice among competing replacements and how the winners are
 * written back into the text. It also covers the evidence records kept for every candidate and how
 * their outcomes are settled, and the lookup of words by time. The helpers build pending
 * replacements with fixed scores and a reason, so those values can be checked in the results. They
 * also pull out the accepted replacement strings and lay out words 0.3 s long, starting 0.4 s
 * apart. Arbitration is static, and finalisation needs a rescorer built over empty CTC models.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using Rescorer = VocabularyRescorer;
using Outcome = Rescorer::LegacyApplicationOutcome;

namespace {

Rescorer plainRescorer() {
    // The keyword spotter wraps empty models, and the settings are passed as they stand; the cases
    // below use only arbitration, finalisation and word lookup.
    return Rescorer(CtcKeywordSpotter(CtcModels{}, 0), {}, {true, 3, 1, 2.0f, 0, 0, true});
}

Rescorer::PendingReplacement pending(std::vector<int64_t> span, float similarity, std::string replacement,
                                     std::optional<int64_t> id = std::nullopt, std::string phrase = "") {
    Rescorer::PendingReplacement result;
    result.candidateID = id;
    result.candidate.spanIndices = std::move(span);
    // The span length is derived from the indices, so callers pass only the indices.
    result.candidate.spanLength = static_cast<int64_t>(result.candidate.spanIndices.size());
    result.candidate.originalPhrase = std::move(phrase);
    result.result.shouldReplace = true;
    result.result.comparisonWasPerformed = true;
    result.result.replacement = std::move(replacement);
    result.result.originalScore = -3.0f;
    result.result.boostedVocabScore = 1.5f;
    result.result.reason = "why";
    result.similarity = similarity;
    return result;
}

std::vector<std::string> acceptedReplacements(const std::vector<Rescorer::PendingReplacement>& pendingList,
                                              std::set<int64_t> occupied = {}) {
    std::vector<std::string> result;
    for (const auto& accepted : Rescorer::arbitratePendingReplacements(pendingList, occupied).accepted) {
        result.push_back(accepted.result.replacement);
    }
    return result;
}

std::vector<Rescorer::ModifiedWord> wordsOf(const std::vector<std::string>& words) {
    std::vector<Rescorer::ModifiedWord> result;
    double t = 0;
    for (const auto& word : words) {
        result.push_back({word, t, t + 0.3});
        t += 0.4;
    }
    return result;
}

}  // namespace

TEST(Arbitration, BandThenSpanThenSimilarity) {
    using Names = std::vector<std::string>;
    // The two-word span is a band higher (20 against 19).
    EXPECT_EQ(acceptedReplacements({pending({4}, 0.97f, "one"), pending({4, 5}, 1.0f, "two")}), Names{"two"});
    // Same band: the shorter span wins.
    EXPECT_EQ(acceptedReplacements({pending({4, 5}, 1.0f, "two"), pending({4}, 0.99f, "one")}), Names{"one"});
    // 0.875 sits on a half and rounds up into the band of 0.9, where the shorter span then wins.
    EXPECT_EQ(acceptedReplacements({pending({1, 2}, 0.9f, "pair"), pending({1}, 0.875f, "single")}), Names{"single"});
    // 0.875 gives 17.5, which rounds to 18, while 0.85 gives 17, so the pair's higher band wins
    // despite its longer span.
    EXPECT_EQ(acceptedReplacements({pending({1, 2}, 0.875f, "pair"), pending({1}, 0.85f, "single")}), Names{"pair"});
    // Same band and span: higher similarity, then discovery order.
    EXPECT_EQ(acceptedReplacements({pending({3}, 0.91f, "first"), pending({3}, 0.92f, "second")}), Names{"second"});
    // Equal band, span and similarity leave the earlier entry as the winner.
    EXPECT_EQ(acceptedReplacements({pending({3}, 0.92f, "first"), pending({3}, 0.92f, "second")}), Names{"first"});
    // Adjacent spans are both applied; taken words block.
    EXPECT_EQ(acceptedReplacements({pending({2}, 0.9f, "a"), pending({3}, 0.9f, "b")}), (Names{"a", "b"}));
    // Word 3 is already occupied, so "b" is refused and only "a" is applied.
    EXPECT_EQ(acceptedReplacements({pending({2}, 0.9f, "a"), pending({3}, 0.9f, "b")}, {3}), Names{"a"});
    // A NaN similarity neither wins nor breaks the order of the others.
    EXPECT_EQ(acceptedReplacements({pending({1}, std::numeric_limits<float>::quiet_NaN(), "nan"), pending({1}, 0.6f, "ok")}),
              Names{"ok"});

    const auto arbitration =
        Rescorer::arbitratePendingReplacements({pending({4, 5}, 1.0f, "two", 7), pending({5}, 0.6f, "one", 8)}, {});
    EXPECT_EQ(arbitration.supersededCandidateIDs, std::set<int64_t>{8});
}

TEST(Arbitration, FinalisedTextAndResults) {
    const auto rescorer = plainRescorer();
    auto words = wordsOf({"we", "use", "post", "gres", "daily"});
    std::set<int64_t> replaced;
    std::vector<Rescorer::RescoringResult> results;
    const auto output = rescorer.finalizeReplacements({pending({2, 3}, 1.0f, "Postgres", std::nullopt, "post gres")},
                                                      words, replaced, results, nullptr);
    EXPECT_EQ(output.text, "we use Postgres daily");
    EXPECT_TRUE(output.wasModified);
    // Every index of an applied span is added to the replaced set.
    EXPECT_EQ(replaced, (std::set<int64_t>{2, 3}));
    ASSERT_EQ(output.replacements.size(), 1u);
    EXPECT_EQ(output.replacements[0],
              (Rescorer::RescoringResult{"post gres", -3.0f, "Postgres", 1.5f, true, "why"}));
    EXPECT_TRUE(output.detectedTerms.empty());

    auto untouched = wordsOf({"a", "", "b"});
    std::set<int64_t> none;
    std::vector<Rescorer::RescoringResult> noResults;
    const auto plain = rescorer.finalizeReplacements({}, untouched, none, noResults, nullptr);
    // The empty word adds no extra space to the joined text.
    EXPECT_EQ(plain.text, "a b");
    EXPECT_FALSE(plain.wasModified);

    // A span that points past the words changes nothing it cannot reach.
    auto shortList = wordsOf({"x"});
    // Index 5 lies past the single word, so only word 0 is replaced.
    const auto stray = rescorer.finalizeReplacements({pending({0, 5}, 1.0f, "Y")}, shortList, none, noResults, nullptr);
    EXPECT_EQ(stray.text, "Y");
}

TEST(Arbitration, EvidenceRecordsAndOutcomes) {
    Rescorer::CandidateEvidenceCollector collector;
    collector.baseText = "we use post gres daily";
    collector.baseWords = {"we", "use", "post", "gres", "daily"};
    // "we use " is 7 bytes and "post gres" is 9, so words 2 and 3 span bytes 7 to 16.
    collector.baseWordUTF8Ranges = Rescorer::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);

    const auto record = [&](std::vector<int64_t> span, std::string phrase, bool performed, bool passed,
                            float originalScore) {
        Rescorer::CTCMatchCandidate candidate;
        candidate.spanIndices = std::move(span);
        candidate.originalPhrase = std::move(phrase);
        candidate.vocabTerm = "Postgres";
        candidate.spanStartTime = 1.0;
        candidate.spanEndTime = std::numeric_limits<double>::infinity();
        Rescorer::CTCMatchResult result;
        result.comparisonWasPerformed = performed;
        result.shouldReplace = passed;
        result.rawVocabularyCTCScore = -1.0f;
        if (std::isfinite(originalScore)) result.rawOriginalCTCScore = originalScore;
        result.effectiveBoost = 3.0f;
        result.reason = "CTC-vs-CTC: 'Postgres'=2.00 > 'x'=-inf";
        // Returns the record's index in the collector, counting up from 0.
        return *Rescorer::recordCandidateEvidence(candidate, result, &collector);
    };
    EXPECT_EQ(record({2, 3}, "post gres", true, true, -3.0f), 0);
    // Index 5 is past the five base words, so the record gets word range {0, 0} and no byte range.
    EXPECT_EQ(record({3, 5}, "gres", true, true, -3.0f), 1);
    EXPECT_EQ(record({2}, "post", true, false, -3.0f), 2);
    EXPECT_EQ(record({2, 3}, "post gres", true, true, -std::numeric_limits<float>::infinity()), 3);
    // "something else" does not read as word 1, "use", so no byte range is given, and the
    // candidate that never compared becomes unavailable evidence.
    EXPECT_EQ(record({1}, "something else", false, false, -3.0f), 4);

    const auto& evidence = collector.candidates;
    EXPECT_EQ(evidence[0].wordRange, (std::pair<int64_t, int64_t>{2, 4}));
    EXPECT_EQ(evidence[0].baseTextUTF8Range, (std::pair<std::size_t, std::size_t>{7, 16}));
    EXPECT_EQ(evidence[0].startTime, 1.0);
    EXPECT_EQ(evidence[0].endTime, std::nullopt);
    EXPECT_EQ(evidence[1].wordRange, (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(evidence[1].baseTextUTF8Range, std::nullopt);
    EXPECT_EQ(evidence[3].rawOriginalCTCScore, std::nullopt);
    // This candidate passed without a finite original score, so its reason is replaced by the
    // passed-but-unavailable text.
    EXPECT_EQ(evidence[3].reason, "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    // The phrase does not read as the words at that range.
    EXPECT_EQ(evidence[4].baseTextUTF8Range, std::nullopt);
    EXPECT_EQ(evidence[4].reason, "CTC-vs-CTC: 'Postgres'=2.00 > 'x'=-inf");
    EXPECT_EQ(evidence[4].legacyOutcome, Outcome::Kind::unavailableEvidence);

    // Only record 0 was applied. Records 1 and 3 passed but were not applied, so they become
    // superseded; record 2 stays rejected, and record 4 stays unavailable.
    Rescorer::reconcileLegacyOutcomes(collector.candidates, {0});
    const std::vector<Outcome> outcomes{Outcome::Kind::applied, Outcome::Kind::supersededByOverlap,
                                        Outcome::Kind::rejectedByComparison, Outcome::Kind::supersededByOverlap,
                                        Outcome::Kind::unavailableEvidence};
    for (size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(evidence[i].legacyOutcome, outcomes[i]) << i;

    // A reason that is not a score comparison is kept. A comparison such as "a <= b" is replaced
    // by a text chosen by the two flags.
    EXPECT_EQ(Rescorer::nonNumericComparisonReason("No tokenizer available", false, false), "No tokenizer available");
    EXPECT_EQ(Rescorer::nonNumericComparisonReason("a <= b", false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
    EXPECT_EQ(Rescorer::nonNumericComparisonReason("a <= b", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    // With no collector, nothing is recorded and no index is returned.
    EXPECT_EQ(Rescorer::recordCandidateEvidence({}, {}, nullptr), std::nullopt);
}

TEST(Arbitration, WordsUnderADetection) {
    const auto rescorer = plainRescorer();
    const std::vector<Rescorer::WordTiming> words{
        {"a", 0.0, 0.4, std::nullopt}, {"b", 0.5, 0.9, std::nullopt}, {"c", 1.0, 1.4, std::nullopt},
        {"d", 3.6, 4.0, std::nullopt}, {"e", 4.2, 4.4, std::nullopt}};
    using Indices = std::vector<int64_t>;
    // The span 0.45 to 1.0 overlaps b (0.5 to 0.9) and touches c at 1.0, so both are returned.
    EXPECT_EQ(rescorer.wordIndices(words, 0.45, 1.0, 0.5), (Indices{1, 2}));
    EXPECT_EQ(rescorer.wordIndices(words, 0.4, 0.5, 0.5), (Indices{0, 1}));
    // A zero-length span returns no words, even at c's start time.
    EXPECT_EQ(rescorer.wordIndices(words, 1.0, 1.0, 0.5), Indices{});
    // Between words: the nearest midpoint within the radius (d's is 0.5 away, c's 2.0).
    EXPECT_EQ(rescorer.wordIndices(words, 3.2, 3.4, 0.5), Indices{3});
    // The centre 2.6 is 1.4 from c's midpoint 1.2 and 1.2 from d's midpoint 3.8, both beyond the
    // 0.5 radius.
    EXPECT_EQ(rescorer.wordIndices(words, 2.5, 2.7, 0.5), Indices{});
    EXPECT_EQ(rescorer.wordIndices({}, 0.0, 1.0, 0.5), Indices{});
    // 0.7 lies inside b, so the nearest word is index 1 at distance 0.
    EXPECT_EQ(Rescorer::nearestWord(words, 0.7), (std::pair<int64_t, double>{1, 0.0}));
}
