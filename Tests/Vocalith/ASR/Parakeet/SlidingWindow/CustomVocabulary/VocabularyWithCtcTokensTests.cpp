/*
 * Checks that loading a vocabulary file together with the 110M CTC model gives every term new CTC
 * token ids, spelled by the model's tokenizer. It covers both the line-based text format and the
 * JSON format. Before loading, the test fills the variant's cache folder with pass-through models,
 * a two-entry vocab.json and a letter tokenizer, and offline mode keeps the loader from fetching
 * anything else.
 */
#include <gtest/gtest.h>

#include "RescoringFixtures.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

using namespace vocalith;
using namespace vocalith::rescoring_fixture;
using quillet::test::TempDir;

TEST(VocabularyWithCtcTokens, EveryKeptTermGetsFreshCtcIds) {
    HFClient::setOfflineMode(true);  // the models are in place; nothing may be fetched
    // The fixture files go into the default cache folder of the variant that loadWithCtcTokens is
    // given below.
    const auto folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    quillet::test::writePassThroughModel(folder / "MelSpectrogram.mlmodelc", "mel");
    quillet::test::writePassThroughModel(folder / "AudioEncoder.mlmodelc", "encoder");
    // Two entries, the size the loaded models' vocabulary is checked against.
    quillet::test::writeFile(folder / "vocab.json", R"({"0": "a", "1": "b"})");
    writeLetterTokenizer(folder);

    TempDir dir;
    // A line "Redis: read is" gives the term Redis with the alias "read is"; "Old" gives a term
    // with no alias.
    quillet::test::writeFile(dir / "vocabulary.txt", "Redis: read is\nOld\n");
    quillet::test::writeFile(dir / "vocabulary.json",
                             R"({"terms": [{"text": "Kafka", "tokenIds": [9], "ctcTokenIds": [1, 2], "minSimilarity": 0.7}],
                                 "minTermLength": 4})");
    // The loader returns the vocabulary context and the loaded CTC models as a pair.
    const auto [lines, models] = CustomVocabularyContext::loadWithCtcTokens((dir / "vocabulary.txt").string(),
                                                                            CtcModelVariant::ctc110m);
    EXPECT_EQ(models.vocabulary.size(), 2u);
    ASSERT_EQ(lines.terms.size(), 2u);
    // Ids come from spelling the lowercased term with a leading space, so " redis" rather than
    // "Redis".
    EXPECT_EQ(lines.terms[0].ctcTokenIds, spelling(" redis"));
    EXPECT_EQ(lines.terms[0].aliases, std::vector<std::string>{"read is"});
    EXPECT_EQ(lines.terms[1].ctcTokenIds, spelling(" old"));

    // The JSON term's own ctcTokenIds [1, 2] are replaced and its tokenIds [9] cleared, while
    // minSimilarity and minTermLength are kept as written.
    const auto json = CustomVocabularyContext::loadWithCtcTokens((dir / "vocabulary.json").string(),
                                                                 CtcModelVariant::ctc110m).first;
    ASSERT_EQ(json.terms.size(), 1u);
    EXPECT_EQ(json.terms[0].ctcTokenIds, spelling(" kafka"));
    EXPECT_EQ(json.terms[0].tokenIds, std::nullopt);
    EXPECT_EQ(json.terms[0].minSimilarity, 0.7f);
    EXPECT_EQ(json.minTermLength, 4);

    // A file that does not exist throws rather than yielding an empty vocabulary.
    EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((dir / "missing.txt").string(), CtcModelVariant::ctc110m),
                 std::exception);
}
