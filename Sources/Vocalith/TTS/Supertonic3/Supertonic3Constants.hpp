/*
 * Holds the models' fixed geometry, recommended call values and the language codes, with
 * compile-time lookups. One latent frame covers baseChunkSize x chunkCompressFactor = 3072 samples
 * and carries chunkCompressFactor x latentDim = 144 channels.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vocalith {

// The fixed numbers of the Supertonic3 models and the values recommended to callers.
class Supertonic3Constants {
public:
    Supertonic3Constants() = delete;

    static constexpr int64_t sampleRate = 44100;
    static constexpr int64_t baseChunkSize = 512;
    static constexpr int64_t chunkCompressFactor = 6;
    static constexpr int64_t latentDim = 24;
    static constexpr int64_t ttlStyleTokens = 50;
    static constexpr int64_t ttlStyleDim = 256;
    static constexpr int64_t dpStyleTokens = 8;
    static constexpr int64_t dpStyleDim = 16;
    static constexpr int64_t textEmbDim = 256;
    // Width of the id row the encoder fills; tagged text longer than this is refused.
    static constexpr int64_t textTFixed = 128;
    static constexpr int64_t defaultTotalSteps = 8;
    static constexpr float defaultSpeed = 1.05f;
    static constexpr float defaultSilenceDuration = 0.05f;
    // Per-chunk character limits used for splitting. Codes that isCjk accepts ("ko", "ja") get the
    // smaller limit.
    static constexpr int64_t maxChunkLengthLatin = 70;
    static constexpr int64_t maxChunkLengthCJK = 57;

    // In the order the unsupported-language message lists them.
    static constexpr std::array<std::string_view, 32> availableLanguages = {
        "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et", "fi", "fr", "hi", "hr", "hu",
        "id", "it", "lt", "lv", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
    static constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};

    // Exact, case-sensitive comparisons.
    static constexpr bool isAvailable(std::string_view language) {
        // A linear scan over string_views, so the lookup also works in constant expressions.
        for (std::string_view code : availableLanguages)
            if (code == language) return true;
        return false;
    }
    static constexpr bool isCjk(std::string_view language) {
        for (std::string_view code : cjkLanguages)
            if (code == language) return true;
        return false;
    }
};

}  // namespace vocalith
