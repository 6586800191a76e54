#include <gtest/gtest.h>

#include <cmath>

#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"

namespace vocalith {
namespace {

using Candidate = NemotronVocabularyBias::Candidate;

const std::unordered_map<int64_t, std::string> pieces = {
    {1, "\u2581ku"}, {2, "\u2581Ku"}, {3, "\u2581k"}, {4, "\u2581"}, {5, "b"}, {6, "ber"}, {7, "bernetes"},
    {8, "\u6771"},   {9, "\u2581y"},  {10, "\u2581yo"}, {11, "\u2581new"}, {12, "<en>"}, {13, "\u2581NA"},
    {14, "SA"},      {15, "sa"},      {16, "\u2581x"}};

std::map<int64_t, float> asMap(const std::vector<Candidate>& list) {
    std::map<int64_t, float> map;
    for (const auto& c : list) map[c.tokenId] = c.boost;
    return map;
}

TEST(NemotronVocabularyBiasTest, SurfacesNeedThreeCharactersOrTwoCjkAndAPositiveBoost) {
    const auto usable = [](CustomVocabularyTerm term) { return NemotronVocabularyBias::usableSurfaces(term, 4.5f).size(); };
    EXPECT_EQ(usable(CustomVocabularyTerm("AI")), 0u);
    EXPECT_EQ(usable(CustomVocabularyTerm("A I")), 0u);
    EXPECT_EQ(usable(CustomVocabularyTerm("\u6771\u4eac")), 1u);
    EXPECT_EQ(usable(CustomVocabularyTerm("GPU", 0.0f)), 0u);
    EXPECT_EQ(usable(CustomVocabularyTerm("GPU", -1.0f)), 0u);
    EXPECT_EQ(usable(CustomVocabularyTerm("GPU", std::nanf(""), std::vector<std::string>{"gfx", "g"})), 2u);
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("New  York"), U"\u2581new\u2581york");
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("\u6771\u4eac \u30bf\u30ef\u30fc"), U"\u6771\u4eac\u30bf\u30ef\u30fc");
    EXPECT_EQ(NemotronVocabularyBias::pieceForm(" \u6771\u4eac"), U"\u2581\u6771\u4eac");
    EXPECT_EQ(NemotronVocabularyBias::pieceForm("Cafe\u0301"), U"\u2581caf\u00e9");
    EXPECT_EQ(NemotronVocabularyBias::make({CustomVocabularyTerm("AI"), CustomVocabularyTerm("xyz", 0.0f)}, pieces, 4.5f),
              nullptr);
}

TEST(NemotronVocabularyBiasTest, CandidatesBeginAndContinueTermsWhateverTheSplit) {
    auto bias = NemotronVocabularyBias::make(
        {CustomVocabularyTerm("Kubernetes", 6.0f), CustomVocabularyTerm("new york", 6.5f), CustomVocabularyTerm("\u6771\u4eac", 3.0f),
         CustomVocabularyTerm("NASA", 5.0f)},
        pieces, 4.5f);
    ASSERT_NE(bias, nullptr);
    // Fresh start: two letters after the mark begin a word-initial term; one letter or the mark alone do not.
    const std::map<int64_t, float> fresh = {{1, 6.0f}, {2, 6.0f}, {8, 3.0f}, {11, 4.5f}, {13, 5.0f}};
    EXPECT_EQ(asMap(bias->candidates()), fresh);
    const auto& list = bias->candidates();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.tokenId < b.tokenId; }))
        << "ties between candidates go to the lower id";

    bias->observe(2);  // "▁Ku"
    auto after = fresh;
    after.insert({{5, 6.0f}, {6, 6.0f}, {7, 6.0f}});
    EXPECT_EQ(asMap(bias->candidates()), after);

    bias->observe(12);  // a tag changes nothing and keeps the stored list
    const auto* stored = &bias->candidates();
    EXPECT_EQ(asMap(*stored), after);

    bias->resetMatchState();
    bias->observe(11);  // "▁new": the next word of "new york" may start with any of its prefixes
    auto york = fresh;
    york.insert({{9, 6.0f}, {10, 6.0f}});  // 6.5 is above the cap: the term takes the default 4.5...
    york[9] = 4.5f;
    york[10] = 4.5f;
    EXPECT_EQ(asMap(bias->candidates()), york);

    bias->resetMatchState();
    bias->observe(13);  // "▁NA"
    const auto nasa = asMap(bias->candidates());
    EXPECT_EQ(nasa.at(14), 5.0f);
    EXPECT_EQ(nasa.at(15), 5.0f);

    // The tail keeps only the newest scalars, enough for the longest term.
    for (int i = 0; i < 20; ++i) bias->observe(16);
    bias->observe(1);
    EXPECT_EQ(asMap(bias->candidates()).at(7), 6.0f);
}

}  // namespace
}  // namespace vocalith
