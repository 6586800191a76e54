/*
 * Tests the vocabulary boosting session end to end: built from terms and scripted CTC models that
 * spell a fixed phrase, it rescores a transcript given its token timings and audio. Each test
 * first installs the letter tokenizer in the model cache folder, since building a session reads it
 * to tokenize terms without ids. The scripted models ignore the audio, so silence serves as input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "RescoringFixtures.hpp"
#include "ScriptedCtcModels.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

using namespace vocalith;
using quillet::test::CaptureFd;
namespace ml = platform::ml;
using namespace vocalith::rescoring_fixture;

namespace {

TokenTiming token(std::string piece, double start, double end) { return {std::move(piece), 0, start, end, 1.0f}; }

// "we use post gres daily": the recogniser split the term in two.
const std::vector<TokenTiming> splitTokens{token("\u2581we", 0.0, 0.05), token("\u2581use", 0.05, 0.1),
                                           token("\u2581post", 0.1, 0.3), token("\u2581gres", 0.3, 0.5),
                                           token("\u2581daily", 0.6, 0.9)};

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return vocabulary;
}

const std::vector<float> oneSecond(16000, 0.0f);

}  // namespace

TEST(VocabularyBoostingSession, SplitTermBecomesTheVocabularyTermEndToEnd) {
    installTokenizer();
    const VocabularyBoostingSession session(vocabularyOf({CustomVocabularyTerm("Postgres")}),
                                            scriptedModels(spelling(" postgres")));
    // A term given without token ids is spelled by the installed tokenizer when the session is
    // built.
    EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds, spelling(" postgres"));

    const auto output = session.rescore("we use post gres daily", splitTokens, oneSecond);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "we use Postgres daily");
    EXPECT_TRUE(output->wasModified);
    ASSERT_EQ(output->replacements.size(), 1u);
    EXPECT_EQ(output->replacements[0].originalWord, "post gres");
    EXPECT_EQ(output->replacements[0].replacementWord, "Postgres");
    EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Postgres"});
}

TEST(VocabularyBoostingSession, DetectionWithoutReplacementAndEmptyInputs) {
    installTokenizer();
    const VocabularyBoostingSession session(vocabularyOf({CustomVocabularyTerm("Postgres")}),
                                            scriptedModels(spelling(" postgres")));
    // The transcript already has the term: nothing to replace, but the detection is reported.
    const std::vector<TokenTiming> right{token("\u2581we", 0.0, 0.05), token("\u2581Postgres", 0.1, 0.5)};
    // When nothing is replaced the text comes back byte for byte, double space included.
    const auto output = session.rescore("we  Postgres", right, oneSecond);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->text, "we  Postgres");
    EXPECT_FALSE(output->wasModified);
    EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"Postgres"});

    // An empty token list or empty audio gives no result at all, not an unmodified one.
    EXPECT_EQ(session.rescore("we", {}, oneSecond), std::nullopt);
    EXPECT_EQ(session.rescore("we", right, {}), std::nullopt);
}

TEST(VocabularyBoostingSession, TermsAreTokenizedOrDropped) {
    installTokenizer();
    const auto models = scriptedModels(spelling(" postgres"));
    {
        // The log written while the session is built is captured so its messages can be checked.
        CaptureFd capture;
        const VocabularyBoostingSession session(
            vocabularyOf({CustomVocabularyTerm("Kept", std::nullopt, std::nullopt, std::nullopt, std::vector<int64_t>{5}),
                          CustomVocabularyTerm("Redis")}),
            models);
        const auto log = capture.finish();
        ASSERT_EQ(session.vocabulary().terms.size(), 2u);
        // Ids given with a term are kept, a term without them is spelled, and a two-term
        // vocabulary gets a 0.5 similarity floor.
        EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds, std::vector<int64_t>{5});
        EXPECT_EQ(session.vocabulary().terms[1].ctcTokenIds, spelling(" redis"));
        EXPECT_FLOAT_EQ(session.vocabSizeConfig().minSimilarity, 0.5f);
        EXPECT_EQ(log.find("no usable terms"), std::string::npos) << log;
    }
    {
        CaptureFd capture;
        const VocabularyBoostingSession empty(vocabularyOf({}), models);
        EXPECT_NE(capture.finish().find("Vocabulary boosting configured with no usable terms; rescoring will be a no-op"),
                  std::string::npos);
        EXPECT_EQ(empty.rescore("we use post gres daily", splitTokens, oneSecond), std::nullopt);
    }
    // Without tokenizer.json construction throws even for an empty vocabulary. Later tests
    // reinstall the file first.
    std::filesystem::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
    EXPECT_THROW(VocabularyBoostingSession(vocabularyOf({}), models), CtcTokenizer::Error);
}

TEST(VocabularyBoostingSession, DetectedTermsInOrderOfFirstDetection) {
    const auto detection = [](std::string text, double start) {
        CtcKeywordSpotter::KeywordDetection result;
        result.term = CustomVocabularyTerm(std::move(text));
        result.startTime = start;
        return result;
    };
    // Terms are merged regardless of case and ordered by earliest start. The spelling kept is the
    // earliest one, so "Alpha" at 3.0 s gives way to "alpha" at 1.0 s.
    EXPECT_EQ(VocabularyBoostingSession::detectedTermTexts(
                  {detection("Alpha", 3.0), detection("Beta", 2.0), detection("alpha", 1.0), detection("Beta", 1.0)}),
              (std::vector<std::string>{"alpha", "Beta"}));

    // The variable is set before the defaults are read; "no" turns rescue off while both rescue
    // floors keep their values.
    quillet::test::ScopedEnv rescue("VOCALITH_SPOTTER_RESCUE", "no");
    const auto& config = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_FLOAT_EQ(config.spotterRescueMinSimilarity, 0.3f);
    EXPECT_FLOAT_EQ(config.spotterRescueMultiWordMinSimilarity, 0.5f);
    EXPECT_FALSE(config.spotterRescueEnabled);
}
