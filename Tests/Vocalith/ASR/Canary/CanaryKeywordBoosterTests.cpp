/*
 * Checks CanaryKeywordBooster. It takes keyword detections for a transcript and keeps each term's
 * best one, then either replaces the transcript span most similar to that term or inserts the term
 * where the detection's start time falls. Fixture builds a booster over a CTC spotter whose fake
 * models spell " kubernetes". detection and result build the inputs and expected outputs for apply
 * and boost.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../Parakeet/SlidingWindow/CTC/PassThroughMelModel.hpp"
#include "../Parakeet/SlidingWindow/CustomVocabulary/RescoringFixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using namespace rescoring_fixture;
using Detection = CtcKeywordSpotter::KeywordDetection;
using Result = CanaryKeywordBooster::Result;

// The letter fixture's tokens and the blank one past them.
constexpr int64_t blank = 28;

struct Fixture {
    quillet::test::TempDir temp;
    // The tests below treat -5 as the least score a detection needs, 0.97 as the similarity at
    // which a span counts as already there, and -3 as the least score that may insert. Insertion
    // starts off, and some tests turn it on through insertOnMiss.
    CanaryKeywordBooster booster{CtcKeywordSpotter(test::spellingCtcModels(spelling(" kubernetes"), blank), blank),
                                 letterTokenizer(temp), -5.0f, 0.8f, 0.97f, false, -3.0f};
};

Detection detection(const std::string& term, float score, double start = 0.0) {
    Detection d{CustomVocabularyTerm(term)};
    d.score = score;
    d.startTime = start;
    return d;
}

Result result(std::string text, std::vector<std::string> detected, std::vector<std::string> applied) {
    return {std::move(text), std::move(detected), std::move(applied)};
}

// 320000 samples is twenty seconds at the 16000 samples per second that oneSecond uses; apply
// places start times among the words against this length.
const int64_t twentySeconds = 320000;

TEST(CanaryKeywordBoosterTest, SpotsTermsInTheAudioAndReplacesTheMostSimilarSpan) {
    Fixture f;
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("Kubernetes"), CustomVocabularyTerm("Helm", std::nullopt, std::nullopt,
                                                                                  std::nullopt, std::vector<int64_t>{8, 5})};
    const CustomVocabularyContext prepared = f.booster.tokenized(vocabulary);
    EXPECT_EQ(prepared.terms[0].ctcTokenIds, spelling(" kubernetes")) << "encoded with a word boundary first";
    EXPECT_EQ(prepared.terms[1].ctcTokenIds, (std::vector<int64_t>{8, 5})) << "its own ids are kept";
    EXPECT_EQ(prepared.terms[0].textLowercased, "kubernetes");

    const std::vector<float> oneSecond(16000, 0.0f);
    // "kubernets" is close enough to the term to be replaced by its written form, so the term is
    // both detected and applied.
    EXPECT_EQ(f.booster.boost("deploy it on kubernets today", oneSecond, vocabulary),
              result("deploy it on Kubernetes today", {"Kubernetes"}, {"Kubernetes"}));
    // Already there in another letter case: detected, not applied.
    EXPECT_EQ(f.booster.boost("deploy it on KUBERNETES today", oneSecond, vocabulary),
              result("deploy it on KUBERNETES today", {"Kubernetes"}, {}));
}

TEST(CanaryKeywordBoosterTest, RebuildsTheTextOnlyOnceATermIsDetected) {
    Fixture f;
    const std::string spaced = "  deploy  it ";
    // With no detections the transcript comes back exactly, spaces included. A single detection
    // that passes the score check makes the booster rebuild the text with single spaces, even
    // though "IT" is already there as "it" and nothing is replaced.
    EXPECT_EQ(f.booster.apply(spaced, {}, twentySeconds), result(spaced, {}, {}));
    EXPECT_EQ(f.booster.apply(spaced, {detection("IT", -1.0f)}, twentySeconds), result("deploy it", {"IT"}, {}));
    // Below the minimum score, or NaN: no detection at all.
    EXPECT_EQ(f.booster.apply(spaced, {detection("deploy", -6.0f), detection("Zed", std::nanf(""))}, twentySeconds),
              result(spaced, {}, {}));
}

TEST(CanaryKeywordBoosterTest, KeepsTheBestDetectionOfEachTermCaseInsensitively) {
    Fixture f;
    f.booster.insertOnMiss = true;
    // Both detections are the same term; the better one (-2.0 at 15 s) places the insertion.
    const Result got = f.booster.apply("a b c d", {detection("Zorp", -3.0f, 0.0), detection("ZORP", -2.0f, 15.0)},
                                       twentySeconds);
    // Four words over twenty seconds put 15 s at word 4 × 15 / 20 = 3, so the term goes after "c",
    // written as the kept detection spells it, "ZORP".
    EXPECT_EQ(got, result("a b c ZORP d", {"ZORP"}, {"ZORP"}));
}

TEST(CanaryKeywordBoosterTest, AppliesLongerTermsFirstThenHigherScores) {
    Fixture f;
    f.booster.minSimilarity = 0.5f;
    // The lower minimum similarity lets "postgrez" and "sequel server" match. "SQL Server" is
    // applied first despite its lower score, because longer terms go first. In the second case
    // both terms have four letters, so the higher score, "Alfa", goes first.
    EXPECT_EQ(f.booster.apply("we use postgrez sequel server daily",
                              {detection("Postgres", -1.0f), detection("SQL Server", -4.0f)}, twentySeconds),
              result("we use Postgres SQL Server daily", {"Postgres", "SQL Server"}, {"SQL Server", "Postgres"}));
    EXPECT_EQ(f.booster.apply("alpha betta gamma", {detection("Beta", -2.0f), detection("Alfa", -1.0f)}, twentySeconds),
              result("Alfa Beta gamma", {"Alfa", "Beta"}, {"Alfa", "Beta"}));
}

TEST(CanaryKeywordBoosterTest, InsertsWhereTheTermWasSpokenWhenNoSpanIsSimilar) {
    struct Case {
        std::string transcript;
        bool insertOnMiss;
        float score;
        double start;
        std::string expected;
    };
    const std::string ten = "one two three four five six seven eight nine ten";
    const std::vector<Case> cases{
        // 5 s of 20 s over 10 words: 2.5 rounds away from zero to 3.
        {ten, true, -1.0f, 5.0, "one two three Zorp four five six seven eight nine ten"},
        {ten, true, -1.0f, 30.0, ten + " Zorp"},
        {ten, true, -1.0f, -4.0, "Zorp " + ten},
        {ten, true, -1.0f, std::nan(""), "Zorp " + ten},
        {ten, false, -1.0f, 5.0, ten},
        {ten, true, -4.0f, 5.0, ten},  // below the insertion floor
        {"", true, -1.0f, 5.0, ""},
        // Fewer words than the term: no span search, only insertion.
        {"word", true, -1.0f, 20.0, "word Zorp Blip Quux"},
        // Similar enough to count as there (0.97 or more), yet not contained: the insertion rule decides.
        {"run Kuber-netes, now", false, -1.0f, 0.0, "run Kuber-netes, now"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.booster.insertOnMiss = c.insertOnMiss;
        // The term depends on the transcript: three words for the one-word transcript,
        // "Kubernetes" for the hyphenated one, and "Zorp" for the rest.
        const std::string term = c.transcript == "word" ? "Zorp Blip Quux" : c.transcript.find("Kuber") != std::string::npos ? "Kubernetes" : "Zorp";
        const auto got = f.booster.apply(c.transcript, {detection(term, c.score, c.start)}, twentySeconds);
        EXPECT_EQ(got.text, c.expected) << c.transcript << " " << c.start;
        // A case counts one applied term exactly when its text changed.
        EXPECT_EQ(got.applied.size(), got.text == c.transcript ? 0u : 1u) << c.transcript;
    }
}

TEST(CanaryKeywordBoosterTest, NormalizesSpansWithoutPunctuation) {
    // Normalization lowercases and drops hyphens, commas, quotes, exclamation marks and
    // underscores, but keeps "+" and "$".
    EXPECT_EQ(CanaryKeywordBooster::normalize("Kuber-Netes, “OK”!"), "kubernetes ok");
    EXPECT_EQ(CanaryKeywordBooster::normalize("C++ $5 a_b"), "c++ $5 ab");
}

}  // namespace
}  // namespace vocalith
