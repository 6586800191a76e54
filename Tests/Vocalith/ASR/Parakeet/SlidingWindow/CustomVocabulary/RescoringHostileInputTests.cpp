#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "RescoringFixtures.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

// Inputs a recogniser or a user file could hand the rescorer: broken word lists, broken times, broken text
// and sizes far beyond the usual few terms.
using namespace vocalith;
using namespace vocalith::rescoring_fixture;
using quillet::test::TempDir;
using Rescorer = VocabularyRescorer;

namespace {

CustomVocabularyTerm spelledTerm(const std::string& text) {
    std::string lowered;
    for (const char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<int64_t> ids;
    for (const char c : " " + lowered) {
        if (c == ' ')
            ids.push_back(wordMark);
        else if (c >= 'a' && c <= 'z')
            ids.push_back(letter(c));
    }
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, ids, std::nullopt);
}

Rescorer hostileRescorerOver(std::vector<CustomVocabularyTerm> terms, bool bkTree = false) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    Rescorer rescorer(CtcKeywordSpotter(CtcModels{}, 0), std::move(vocabulary),
                      {true, 3, 1, 2.0f, 0, 0, true});
    if (bkTree) rescorer.setBKTree(BKTree(rescorer.vocabulary().terms), true);
    return rescorer;
}

// Words laid one after another, 0.05 s a character, each with its own token index.
std::vector<Rescorer::WordTiming> laidOut(const std::vector<std::string>& words) {
    std::vector<Rescorer::WordTiming> timings;
    double time = 0.1;
    for (size_t i = 0; i < words.size(); ++i) {
        const double length = 0.05 * static_cast<double>(words[i].size() + 1);
        timings.push_back(
            {words[i], time, time + length - 0.01,
             std::pair<int64_t, int64_t>{static_cast<int64_t>(i), static_cast<int64_t>(i + 1)}});
        time += length;
    }
    return timings;
}

std::string joined(const std::vector<Rescorer::WordTiming>& words) {
    std::string text;
    for (const auto& word : words) {
        if (word.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    return text;
}

}  // namespace

// Whatever the words and times, every pass returns the words it was given, replaced or not, and never
// reads outside them.
TEST(RescoringHostileInput, BrokenWordListsKeepTextAndWordsInStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto logProbs = spelled(spelling(" we use postgres daily"));
    struct Case {
        const char* name;
        std::vector<Rescorer::WordTiming> words;
    };
    auto reversed = laidOut({"we", "use", "post", "gres", "daily"});
    std::swap(reversed[1].startTime, reversed[3].startTime);
    std::swap(reversed[1].endTime, reversed[3].endTime);
    auto overlapping = laidOut({"we", "use", "post", "gres", "daily"});
    for (auto& word : overlapping) word.startTime = 0, word.endTime = 10;
    auto broken = laidOut({"we", "use", "post", "gres", "daily"});
    broken[2].startTime = nan, broken[3].endTime = inf, broken[4].startTime = -inf;
    auto strayTokens = laidOut({"we", "use", "post", "gres", "daily"});
    strayTokens[2].tokenRange = std::pair<int64_t, int64_t>{1000, -5};
    strayTokens[3].tokenRange = std::pair<int64_t, int64_t>{std::numeric_limits<int64_t>::max(), 0};
    const std::vector<Case> cases{
        {"empty words", laidOut({"", "we", "", "post", "", "gres", ""})},
        {"non-monotonic", reversed},
        {"overlapping", overlapping},
        {"non-finite times", broken},
        {"stray token ranges", strayTokens},
        {"invalid UTF-8", laidOut({"\xFF\xFE", "post", "\xC3", "gres", "\xE2\x82"})},
        {"one word", laidOut({"post"})},
    };
    for (const bool bkTree : {false, true}) {
        const auto rescorer = hostileRescorerOver(
            {spelledTerm("Postgres"), spelledTerm("A much longer term than any transcript")}, bkTree);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bkTree ? " word-centric" : " term-centric"));
            const auto output = bkTree ? rescorer.rescoreWithConstrainedCTCWordCentric(
                                             "x", c.words, logProbs, 0.05, 3.0f, 0.5, 0.5f, nullptr)
                                       : rescorer.rescoreWithConstrainedCTCTermCentric(
                                             "x", c.words, logProbs, 0.05, 3.0f, 0.5, 0.5f, nullptr);
            // The text is the given words with each applied span collapsed into its replacement.
            if (!output.wasModified) {
                EXPECT_EQ(output.text, joined(c.words));
            } else {
                for (const auto& replacement : output.replacements) {
                    EXPECT_NE(output.text.find(replacement.replacementWord.value_or("")), std::string::npos);
                }
            }
        }
    }
}

// A thousand terms over fifteen hundred words stay within seconds in both passes (they took half a minute
// when every term split the words again); instrumented, the word-centric pass alone takes some 40 s.
TEST(RescoringHostileInput, LargeVocabularyAndTranscriptAreBounded) {
#ifdef __SANITIZE_ADDRESS__
    const double secondsAllowed = 180;
#else
    const double secondsAllowed = 10;
#endif
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        for (int n = i; text.size() < 7; n = n / 26 + 7 * (n % 5)) text += static_cast<char>('a' + n % 26);
        terms.push_back(spelledTerm(text));
    }
    terms.push_back(spelledTerm("Postgres"));
    std::vector<std::string> words;
    for (int i = 0; i < 1500; ++i) words.push_back(i % 3 == 0 ? "post" : i % 3 == 1 ? "gres" : "daily");
    const auto timings = laidOut(words);
    const auto logProbs = spelled(spelling(" we use postgres daily"));
    for (const bool bkTree : {false, true}) {
        SCOPED_TRACE(bkTree ? "word-centric" : "term-centric");
        const auto rescorer = hostileRescorerOver(terms, bkTree);
        const auto started = quillet::test::threadProcessorSeconds();
        const auto output = bkTree ? rescorer.rescoreWithConstrainedCTCWordCentric(
                                         "x", timings, logProbs, 0.05, 3.0f, 0.5, 0.5f, nullptr)
                                   : rescorer.rescoreWithConstrainedCTCTermCentric(
                                         "x", timings, logProbs, 0.05, 3.0f, 0.5, 0.5f, nullptr);
        const double seconds = quillet::test::threadProcessorSeconds() - started;
        EXPECT_LT(seconds, secondsAllowed);
        EXPECT_FALSE(output.text.empty());
    }
}

// A word far longer than any term, and a term far longer than the transcript, cost no more than their size.
TEST(RescoringHostileInput, HugeWordsAndTerms) {
    const std::string huge(8000, 'p');
    const auto rescorer = hostileRescorerOver({spelledTerm("Postgres"), spelledTerm(std::string(2000, 'q'))});
    const auto words = laidOut({"we", huge, "post", "gres"});
    const auto started = quillet::test::threadProcessorSeconds();
    const auto output = rescorer.rescoreWithConstrainedCTCTermCentric(
        "x", words, spelled(spelling(" we postgres")), 0.05, 3.0f, 0.5, 0.5f, nullptr);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, 30.0);
    EXPECT_EQ(output.text.substr(0, 3), "we ");
}

// Text without letters or numbers leaves every position open to every word, and no alignment exists; the
// search still ends. Malformed UTF-8 never yields a range that splits a byte sequence.
TEST(RescoringHostileInput, AlignmentOfHostileText) {
    std::string dashes;
    for (int i = 0; i < 400; ++i) dashes += "- ";
    const std::vector<std::string> tooMany(401, "-");
    const auto ranges = Rescorer::alignBaseWordsToUTF8Ranges(dashes, tooMany);
    EXPECT_EQ(ranges.size(), tooMany.size());
    for (const auto& range : ranges) EXPECT_FALSE(range.has_value());

    const std::string broken = "ok \xC3 post\xFF gres \xE2\x82";
    const auto words = Rescorer::alignBaseWordsToUTF8Ranges(broken, {"ok", "post\xFF", "gres"});
    ASSERT_EQ(words.size(), 3u);
    ASSERT_TRUE(words[0].has_value());
    EXPECT_EQ(*words[0], (std::pair<std::size_t, std::size_t>{0, 2}));
    for (const auto& range : words) {
        if (!range) continue;
        EXPECT_TRUE(Rescorer::substring(
            broken, {static_cast<int64_t>(range->first), static_cast<int64_t>(range->second)}));
    }
}

// Token ids from a vocabulary file are not checked against the model, and a matrix may be ragged: neither
// reads outside a row.
TEST(RescoringHostileInput, TokenIdsOutsideTheMatrix) {
    TempDir dir;
    CustomVocabularyContext vocabulary;
    vocabulary.terms.emplace_back("Postgres", std::nullopt, std::nullopt, std::nullopt,
                                  std::vector<int64_t>{999999, -7, std::numeric_limits<int64_t>::max()},
                                  std::nullopt);
    const Rescorer rescorer(CtcKeywordSpotter(CtcModels{}, 0), std::move(vocabulary),
                            {true, 3, 1, 2.0f, 0, 0, true}, letterTokenizer(dir));
    auto logProbs = spelled(spelling(" we use postgres"));
    for (size_t i = 0; i < logProbs.size(); i += 2) logProbs[i].resize(i % 3);
    const auto words = laidOut({"we", "use", "post", "gres"});
    const auto output =
        rescorer.rescoreWithConstrainedCTCTermCentric("x", words, logProbs, 0.05, 3.0f, 0.5, 0.5f, nullptr);
    EXPECT_TRUE(output.text == "we use post gres" || output.text == "we use Postgres") << output.text;
}
