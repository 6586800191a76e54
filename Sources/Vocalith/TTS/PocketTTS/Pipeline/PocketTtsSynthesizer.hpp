#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Vocalith/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Vocalith/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"

namespace vocalith {

// The engine's synthesis steps: static operations over values their caller owns.
class PocketTtsSynthesizer {
public:
    PocketTtsSynthesizer() = delete;

    // ---- Text preparation and chunking ----

    struct TextChunk {
        std::string text;  // as cut from the cleaned input, not yet normalised
        // A later piece of a sentence that had to be cut.
        bool isMidSentence = false;
        bool operator==(const TextChunk&) const = default;
    };

    struct NormalizedText {
        std::string text;
        int framesAfterEos = 0;
    };

    static const std::unordered_set<std::string>& abbreviations();
    static const std::unordered_set<std::string>& frenchAbbreviations();

    static NormalizedText normalizeText(std::string_view text, bool isMidSentence, const PocketTtsLanguage& language);
    static std::vector<std::string> splitSentences(std::string_view text, const PocketTtsLanguage& language);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                          int maxTokens, std::optional<int64_t> voiceCachePosition,
                                                          const PocketTtsLanguage& language);
    static std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                           int maxTokens, std::optional<int64_t> voiceCachePosition,
                                                           const PocketTtsLanguage& language);
    // The entry point of chunking: chunks within the token budget and, with a voice position, the cache.
    static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens, std::optional<int> preferredMaxTokens,
                                                        std::optional<int64_t> voiceCachePosition,
                                                        const PocketTtsLanguage& language);
    // Throws PocketTTSError (processingFailed) for a budget below 1 or a position outside 0...510.
    static int effectiveMaxTokensPerChunk(int requested, int64_t voiceCachePosition);
    static int64_t voiceCachePosition(const PocketTtsVoiceData& voice);
    static int estimateRequiredCacheFrames(std::string_view text);
    static int estimateMaxFrames(std::string_view text);
};

}  // namespace vocalith
