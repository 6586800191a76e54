/*
 * Tests for the CohereAsrConfig language table and constants and for CohereAsrError messages. Each
 * Language round-trips through its raw code and supplies a token id and a prompt sequence. Each
 * error kind's description is its fixed prefix followed by the given detail.
 */
#include <gtest/gtest.h>

#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"

namespace vocalith {
namespace {

using CohereAsrConfig::Language;

TEST(CohereAsrConfigTest, LanguagesByRawValueWithTheirTokensAndPrompt) {
    EXPECT_EQ(Language::fromRawValue("el"), Language::greek);
    EXPECT_EQ(Language::greek.englishName(), "Greek");
    // Lookup is exact and case sensitive: "EN" and "gr" are unknown, and Greek's code is "el".
    EXPECT_FALSE(Language::fromRawValue("EN"));
    EXPECT_FALSE(Language::fromRawValue("gr"));
    // There are 14 languages, English first and Korean last; the loop checks that every raw value
    // maps back to its own case.
    ASSERT_EQ(Language::allCases().size(), 14u);
    EXPECT_EQ(Language::allCases().front(), Language::english);
    EXPECT_EQ(Language::allCases().back(), Language::korean);
    for (const Language& language : Language::allCases()) {
        EXPECT_EQ(Language::fromRawValue(language.rawValue()), language);
    }
    EXPECT_EQ(Language::spanish.tokenId(), 169);
    EXPECT_EQ(Language::vietnamese.tokenId(), 194);
    // The English prompt has ten ids. Positions 4 and 5 are where Korean differs, holding 110 in
    // both.
    EXPECT_EQ(Language::english.promptSequence(), (std::vector<int64_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(Language::korean.promptSequence()[4], 110);
    EXPECT_EQ(Language::korean.promptSequence()[5], 110);
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds, 30.0f);
    // maxSamples is maxAudioSeconds times sampleRate, with the product computed in int64.
    EXPECT_EQ(CohereAsrConfig::maxSamples, static_cast<int64_t>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
}

TEST(CohereAsrConfigTest, ErrorDescriptionsCarryTheirPrefix) {
    EXPECT_EQ(CohereAsrError::invalidInput("Audio too short to extract mel features").description(),
              "Invalid input: Audio too short to extract mel features");
    // what() gives the same text as description().
    EXPECT_STREQ(CohereAsrError::modelNotFound("x").what(), "Model not found: x");
    EXPECT_EQ(CohereAsrError::encodingFailed("e").description(), "Encoding failed: e");
    EXPECT_EQ(CohereAsrError::decodingFailed("d").description(), "Decoding failed: d");
    EXPECT_EQ(CohereAsrError::generationFailed("g").description(), "Generation failed: g");
    // kind() identifies the case without parsing the message.
    EXPECT_EQ(CohereAsrError::generationFailed("g").kind(), CohereAsrError::Kind::generationFailed);
}

}  // namespace
}  // namespace vocalith
