/*
 * Pins the user-facing KokoroAneError descriptions word for word and checks the KokoroAneVariant
 * catalogue. It covers raw-value parsing, which model repository each language uses, voice lists
 * and defaults, and hashing by raw value, which lets variants serve as unordered keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

using namespace vocalith;

TEST(KokoroAneErrorTest, Descriptions) {
    EXPECT_EQ(KokoroAneError::phonemeSequenceTooLong(600).errorDescription(),
              "KokoroAne phoneme sequence has 600 characters (max 510).");
    EXPECT_EQ(KokoroAneError::voiceNotFound("x", KokoroAneVariant::french(), {"ff_siwis"}).errorDescription(),
              "KokoroAne voice 'x' is not available for the french variant. Available: ff_siwis");
    // An empty voice list still yields the trailing "Available: " with nothing after it.
    EXPECT_EQ(KokoroAneError::voiceNotFound("x", KokoroAneVariant::english(), {}).errorDescription(),
              "KokoroAne voice 'x' is not available for the english variant. Available: ");
    EXPECT_EQ(KokoroAneError::acousticFramesExceedCap(2301, 2000).errorDescription(),
              "KokoroAne PostAlbert produced T_a=2301 frames > MAX_FRAMES=2000. Chunk the input.");
    EXPECT_EQ(KokoroAneError::vocabMissing("/tmp/a/vocab.json").errorDescription(),
              "KokoroAne vocab.json not found at /tmp/a/vocab.json.");
    EXPECT_EQ(KokoroAneError::vocabParseFailed("/tmp/a/vocab.json", "bad").errorDescription(),
              "KokoroAne vocab.json at /tmp/a/vocab.json is malformed: bad");
    // predictionFailed appends the inner exception's what() text after the stage name.
    EXPECT_EQ(KokoroAneError::predictionFailed("decoder", std::runtime_error("inner")).errorDescription(),
              "KokoroAne stage 'decoder' failed: inner");
}

TEST(KokoroAneVariantTest, VariantsAndVoices) {
    // Parsing is exact: only the lowercase full name is accepted, not a capitalised form and not a
    // language code.
    EXPECT_EQ(KokoroAneVariant::fromRawValue("Spanish"), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue("es"), std::nullopt);
    EXPECT_EQ(KokoroAneVariant::fromRawValue("spanish"), KokoroAneVariant::spanish());
    for (const auto v : {KokoroAneVariant::english(), KokoroAneVariant::spanish(), KokoroAneVariant::french()})
        EXPECT_EQ(v.repo(), Repo::kokoroAne);
    EXPECT_EQ(KokoroAneVariant::mandarin().repo(), Repo::kokoroAneZh);
    EXPECT_EQ(KokoroAneVariant::japanese().repo(), Repo::kokoroAneJa);
    for (const auto v : KokoroAneVariant::allCases()) {
        // Only mandarin and japanese keep their voices in a subdirectory, and every variant's
        // default voice must appear among its known voices.
        EXPECT_EQ(v.useVoicesSubdir(), v == KokoroAneVariant::mandarin() || v == KokoroAneVariant::japanese());
        const auto& voices = v.knownVoices();
        EXPECT_NE(std::find(voices.begin(), voices.end(), v.defaultVoice()), voices.end()) << v.rawValue();
    }
    EXPECT_EQ(KokoroAneVariant::french().knownVoices(), std::vector<std::string>{"ff_siwis"});
    EXPECT_EQ(KokoroAneConstants::englishVoices().size(), 54u);
    EXPECT_EQ(KokoroAneConstants::mandarinVoices().size(), 103u);
    // Three mandarin entries come before zf_001.
    EXPECT_EQ(KokoroAneConstants::mandarinVoices()[3], "zf_001");
    EXPECT_EQ(KokoroAneConstants::mandarinVoices().back(), "zm_100");
    // g2pRemoteRepo shares its remote path with Repo::kokoroAneZh.
    EXPECT_EQ(KokoroAneConstants::g2pRemoteRepo(), Repo::kokoroAneZh.remotePath());
}

TEST(KokoroAneVariantTest, HashesLikeItsRawValue) {
    const auto all = KokoroAneVariant::allCases();
    const std::unordered_set<KokoroAneVariant> set(all.begin(), all.end());
    // Five set entries show that allCases yields five variants and that they compare unequal.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_EQ(std::hash<KokoroAneVariant>{}(KokoroAneVariant::french()), std::hash<std::string>{}("french"));
}
