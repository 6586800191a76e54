/*
 * Tests the vocabulary rescorer's candidate search and its CTC rescoring pass on scripted inputs.
 * Terms carry token ids from the fixture's letter spelling. Word timings are laid out frame by
 * frame to line up with `spelled` log-probabilities of the spoken phrase, and each rescorer uses a
 * letter tokenizer written into a temporary folder. Searches are checked by term, similarity and
 * span length, both by linear scan and through a BK-tree. Rescoring passes are checked for rebuilt
 * text, replacements, per-candidate evidence and spotter rescue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "RescoringFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

using namespace vocalith;
using namespace vocalith::rescoring_fixture;
using quillet::test::TempDir;
using Rescorer = VocabularyRescorer;

namespace {

// Lowers the text one byte at a time, casting to unsigned char so bytes above 127 never reach
// std::tolower as negative values. The token ids come from the fixture spelling of the lowered
// text after a leading space, the same form `spelled(spelling(...))` gives a spoken phrase.
// `minSimilarity` becomes the term's own floor.
CustomVocabularyTerm term(const std::string& text, std::optional<float> minSimilarity = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    std::string lowered;
    for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, spelling(" " + lowered),
                                minSimilarity);
}

// All rescorers here share one configuration except its last value, which turns spotter rescue on
// or off.
Rescorer rescorerOver(std::vector<CustomVocabularyTerm> terms, std::shared_ptr<CtcTokenizer> tokenizer = nullptr,
                      bool rescue = true) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return Rescorer(CtcKeywordSpotter(CtcModels{}, 0), std::move(vocabulary), {true, 3, 1, 2.0f, 0, 0, rescue},
                    std::move(tokenizer));
}

// Words of 0.05 s frames, one frame per character, the first after two blank frames, as `spelled` lays
// them out, ending just before the next word starts; each word's token is a single piece.
std::vector<TokenTiming> timingsOf(const std::vector<std::string>& words) {
    std::vector<TokenTiming> timings;
    // Example: for {"we", "use"}, "we" covers frames 2 to 5 and gets 0.10 to 0.24 s, then "use"
    // starts at frame 5, 0.25 s. The 0.01 s taken off each end keeps a word from touching the
    // next.
    double frame = 2;
    for (const auto& word : words) {
        const double length = static_cast<double>(word.size()) + 1;  // the word mark and the letters
        timings.push_back({"\u2581" + word, 0, frame * 0.05, (frame + length) * 0.05 - 0.01, 1.0f});
        frame += length;
    }
    return timings;
}

using Matches = std::vector<std::tuple<std::string, float, int64_t>>;

// Keeps only term text, similarity and span length, so whole result lists compare with EXPECT_EQ.
Matches matchesOf(const std::vector<Rescorer::CandidateMatch>& matches) {
    Matches result;
    for (const auto& match : matches) result.emplace_back(match.term.text, match.similarity, match.spanLength);
    return result;
}

}  // namespace

TEST(CandidateSearch, LinearScanAndTree) {
    const auto kubernetes = rescorerOver({term("Kubernetes")});
    // For "cooper netes" the joined 11 letters are 4 edits from the 10 of "kubernetes", scaled by
    // a length factor: (1 − 4/11) × √(10/11) ≈ 0.607, which passes a 0.6 floor but not 0.61.
    // "kuber netis" has equal length and one edit, so 0.9.
    const auto penalty = std::sqrt(10.0f / 11.0f);
    struct Case {
        std::string word;
        std::vector<std::string> following;
        float minimum;
        Matches expected;
    };
    const Case cases[] = {
        {"kubernetes", {}, 0.6f, {{"Kubernetes", 1.0f, 1}}},
        {"kuber", {"netis"}, 0.6f, {{"Kubernetes", 0.9f, 2}}},
        {"cooper", {"netes"}, 0.6f, {{"Kubernetes", (1.0f - 4.0f / 11.0f) * penalty, 2}}},
        {"cooper", {"netes"}, 0.61f, {}},
        {"", {"kubernetes"}, 0.0f, {}},
    };
    // Sizes must agree before entries are compared; an empty word yields no candidate even with a
    // zero floor.
    for (const auto& c : cases) {
        const auto found = matchesOf(kubernetes.findCandidateTermsForWord(c.word, c.following, c.minimum));
        ASSERT_EQ(found.size(), c.expected.size()) << c.word;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(std::get<0>(found[i]), std::get<0>(c.expected[i]));
            EXPECT_NEAR(std::get<1>(found[i]), std::get<1>(c.expected[i]), 1e-5f) << c.word;
            EXPECT_EQ(std::get<2>(found[i]), std::get<2>(c.expected[i])) << c.word;
        }
    }

    // Three letters joined never make a span of three; a multi-word term needs following words.
    const auto shortWords = rescorerOver({term("abc")});
    for (const auto& [name, similarity, span] : matchesOf(shortWords.findCandidateTermsForWord("a", {"b", "c"}, 0.0f))) {
        EXPECT_NE(span, 3) << name;
    }
    const auto newYork = rescorerOver({term("New York")});
    // One word cannot stand for the two-word "New York". Given "york city", the exact two-word
    // span comes first and a three-word span follows it.
    EXPECT_EQ(matchesOf(newYork.findCandidateTermsForWord("new", {}, 0.5f)), Matches{});
    const auto cityMatches = matchesOf(newYork.findCandidateTermsForWord("new", {"york", "city"}, 0.5f));
    ASSERT_EQ(cityMatches.size(), 2u);
    EXPECT_EQ(cityMatches[0], (std::tuple<std::string, float, int64_t>{"New York", 1.0f, 2}));
    EXPECT_EQ(std::get<2>(cityMatches[1]), 3);

    // Equal similarity: longer span first, then vocabulary order; a term's own floor holds.
    const auto ordered = rescorerOver({term("abcd"), term("abce"), term("abcf", 0.9f)});
    // "abcx" is one edit from each four-letter term, 1 − 1/4 = 0.75, which "abcf" fails against
    // its own 0.9 floor.
    EXPECT_EQ(matchesOf(ordered.findCandidateTermsForWord("abcx", {}, 0.5f)),
              (Matches{{"abcd", 0.75f, 1}, {"abce", 0.75f, 1}}));

    // The tree finds what the scan finds for these words.
    auto tree = rescorerOver({term("Kubernetes"), term("Postgres")});
    // Once the tree is installed with its flag set, "post" plus "gres" must still reach the joined
    // term at similarity 1 as the best match.
    tree.setBKTree(BKTree(tree.vocabulary().terms), true);
    EXPECT_EQ(matchesOf(tree.findCandidateTermsForWord("kubernetes", {}, 0.6f)),
              (Matches{{"Kubernetes", 1.0f, 1}}));
    const auto compound = matchesOf(tree.findCandidateTermsForWord("post", {"gres"}, 0.6f));
    ASSERT_FALSE(compound.empty());
    EXPECT_EQ(compound[0], (std::tuple<std::string, float, int64_t>{"Postgres", 1.0f, 2}));
}

TEST(RescoringPass, TextAndTimingsStayInStep) {
    TempDir dir;
    const auto tokenizer = letterTokenizer(dir);
    const std::vector<std::string> words{"we", "use", "post", "gres", "daily"};
    const auto timings = timingsOf(words);
    // The audio says "we use postgres daily".
    const auto logProbs = spelled(spelling(" we use postgres daily"));
    // Runs once by scan and once through a BK-tree. Both must replace the split "post gres" and
    // rebuild the text from the token words, so the transcript's capital, hyphen, comma and
    // exclamation mark are gone.
    for (const bool wordCentric : {false, true}) {
        auto rescorer = rescorerOver({term("Postgres")}, tokenizer, false);
        if (wordCentric) rescorer.setBKTree(BKTree(rescorer.vocabulary().terms), true);
        const auto output = rescorer.ctcTokenRescore("We use post-gres, daily!", timings, logProbs, 0.05, 3.0f, 0.1, 0.52f);
        EXPECT_EQ(output.text, "we use Postgres daily") << wordCentric;
        ASSERT_EQ(output.replacements.size(), 1u);
        EXPECT_EQ(output.replacements[0].originalWord, "post gres");

        // Nothing to replace: the text is rebuilt from the words all the same.
        const auto plain = rescorerOver({term("Redis")}, tokenizer, false)
                               .ctcTokenRescore("We use post-gres, daily!", timings, logProbs, 0.05, 3.0f, 0.1, 0.52f);
        EXPECT_EQ(plain.text, "we use post gres daily");
        EXPECT_FALSE(plain.wasModified);
    }
    // With no log-probabilities the transcript comes back as given, capital included, and
    // unmodified.
    const auto empty = rescorerOver({term("Postgres")}, tokenizer).ctcTokenRescore("We use post gres", timings, {}, 0.05,
                                                                                  3.0f, 0.1, 0.52f);
    EXPECT_EQ(empty.text, "We use post gres");
    EXPECT_FALSE(empty.wasModified);
}

TEST(RescoringPass, TermCentricRules) {
    TempDir dir;
    const auto tokenizer = letterTokenizer(dir);
    // Joins the words with single spaces, so transcript and timings always hold the same words;
    // rescue stays off unless asked for.
    const auto run = [&](std::vector<CustomVocabularyTerm> terms, const std::vector<std::string>& words,
                         const std::string& spoken, bool rescue = false) {
        const auto rescorer = rescorerOver(std::move(terms), tokenizer, rescue);
        std::string transcript;
        for (const auto& word : words) transcript += (transcript.empty() ? "" : " ") + word;
        return rescorer.ctcTokenRescore(transcript, timingsOf(words), spelled(spelling(spoken)), 0.05, 3.0f, 0.1, 0.52f)
            .text;
    };
    // An alias that is another term's text is left to that term.
    EXPECT_EQ(run({term("Postgres"), term("Post")}, {"post", "office"}, " postgres office"), "post office");
    // A stop word alone is never replaced.
    EXPECT_EQ(run({term("Gotham")}, {"got", "it"}, " gotham it"), "got it");
    // A three-word split of a long term is joined again.
    EXPECT_EQ(run({term("Kubernetes")}, {"cube", "er", "netes"}, " kubernetes"), "Kubernetes");
    // A multi-word term over the words the recogniser heard differently, carrying the first word's capital.
    EXPECT_EQ(run({term("new york")}, {"New", "yolk"}, " new york"), "New york");
    // An alias that matches better is still replaced by the canonical text.
    EXPECT_EQ(run({term("GitHub", std::nullopt, std::vector<std::string>{"git hub"})}, {"get", "hub", "now"},
                  " github now"),
              "GitHub now");
}

TEST(RescoringPass, EvaluationReportsEveryCandidate) {
    TempDir dir;
    const auto rescorer = rescorerOver({term("Postgres"), term("Posture")}, letterTokenizer(dir), false);
    const std::vector<std::string> words{"we", "use", "post", "gres"};
    const auto evaluation = rescorer.ctcTokenEvaluateCandidates("we use post gres.", timingsOf(words),
                                                                spelled(spelling(" we use postgres")), 0.05, 3.0f, 0.1,
                                                                0.52f);
    EXPECT_EQ(evaluation.baseText, "we use post gres.");
    EXPECT_EQ(evaluation.baseWords, words);
    ASSERT_FALSE(evaluation.candidates.empty());
    bool applied = false;
    // Candidate ids are list positions. The applied one points at the bytes of "post gres": "we
    // use " is 7 bytes and the phrase 9 more, so the half-open range is 7 to 16.
    for (size_t i = 0; i < evaluation.candidates.size(); ++i) {
        const auto& evidence = evaluation.candidates[i];
        EXPECT_EQ(evidence.candidateID, static_cast<int64_t>(i));
        if (evidence.legacyOutcome == Rescorer::LegacyApplicationOutcome::Kind::applied) {
            applied = true;
            EXPECT_EQ(evidence.canonicalTerm, "Postgres");
            EXPECT_EQ(evidence.basePhrase, "post gres");
            EXPECT_EQ(evidence.baseTextUTF8Range, (std::pair<std::size_t, std::size_t>{7, 16}));
        }
    }
    EXPECT_TRUE(applied);
}

TEST(RescoringPass, SpotterRescueOnlyForSmallVocabularies) {
    TempDir dir;
    const auto tokenizer = letterTokenizer(dir);
    // "of prod gress" never reaches the lexical floors for "Progress" as one span, but the spotter finds the
    // term under "prod gress".
    const std::vector<std::string> words{"of", "prod", "gress"};
    const auto logProbs = spelled(spelling(" of progress"));
    std::vector<CustomVocabularyTerm> terms{term("Progress")};
    // A floor of 0.99 keeps the lexical search from replacing anything, so the change can only
    // come from the spotter.
    const auto rescued = rescorerOver(terms, tokenizer, true)
                             .ctcTokenRescore("of prod gress", timingsOf(words), logProbs, 0.05, 3.0f, 0.1, 0.99f);
    EXPECT_EQ(rescued.text, "of Progress");
    const auto disabled = rescorerOver(terms, tokenizer, false)
                              .ctcTokenRescore("of prod gress", timingsOf(words), logProbs, 0.05, 3.0f, 0.1, 0.99f);
    EXPECT_EQ(disabled.text, "of prod gress");
    // Ten filler terms bring the vocabulary to eleven, enough for rescue to be skipped although it
    // is enabled.
    for (int i = 0; i < 10; ++i) terms.push_back(term("zzz" + std::string(1, static_cast<char>('a' + i))));
    const auto large = rescorerOver(terms, tokenizer, true)
                           .ctcTokenRescore("of prod gress", timingsOf(words), logProbs, 0.05, 3.0f, 0.1, 0.99f);
    EXPECT_EQ(large.text, "of prod gress");
}
