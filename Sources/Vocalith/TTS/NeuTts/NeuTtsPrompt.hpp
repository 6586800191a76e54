#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/Shared/Error.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

namespace vocalith {

// The NeuTts prompt: text, a speaker's reference and an emotion laid out as the prefill ids, and the
// speech codes read back out of the generated ids.
class NeuTtsPrompt {
  public:
    NeuTtsPrompt() = delete;

    // A reference recording of a speaker: its speech codes in time order and its transcript.
    struct SpeakerReference {
        std::vector<int64_t> codes;
        std::string text;

        // From the JSON of a speaker file ({"codes": [...], "text": "..."}; other keys ignored). JSON
        // syntax errors pass through; a document of the wrong form is PromptError (malformedReference).
        static SpeakerReference decode(std::string_view json);
        // `decode` of the file; read errors pass through.
        static SpeakerReference read(const std::filesystem::path& file);
        std::string encode() const;
    };

    class PromptError : public Error {
      public:
        enum class Kind {
            unknownSpeaker,
            unknownEmotion,
            missingSpecialToken,
            promptTooLong,
            malformedReference
        };

        static PromptError unknownSpeaker(const std::string& speaker);
        static PromptError unknownEmotion(const std::string& emotion);
        static PromptError missingSpecialToken(const std::string& token);
        static PromptError promptTooLong(int64_t length, int64_t limit);
        // Refused from the text's length before tokenizing: the prompt has no fewer than `leastLength`.
        static PromptError promptTooLongBeforeTokenizing(int64_t leastLength, int64_t limit);
        static PromptError malformedReference(const std::string& detail);

        Kind kind() const { return kind_; }

      private:
        PromptError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
        Kind kind_;
    };

    // The prefill ids: text-prompt start, the reference transcript and the text (with the emotion's tag
    // between them unless it is "neutral"), text-prompt end, speech-generation start, then the reference
    // codes as speech tokens. Throws PromptError; a reference code outside the codebook is
    // malformedReference, as it would name a token that is no speech token.
    static std::vector<int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                         const SpeakerReference& reference, std::string_view emotion,
                                         int64_t limit = NeuTtsConstants::prefillLength);

    // The speech codes among generated ids, in order; other ids are skipped. Throws PromptError
    // (missingSpecialToken) only for a tokenizer without "<|speech_0|>".
    static std::vector<int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer,
                                             const std::vector<int64_t>& ids);

    // Curly quotes made straight, then NFKC.
    static std::string normalize(std::string_view text);
    // The id of a special token, or PromptError (missingSpecialToken).
    static int64_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token);
};

}  // namespace vocalith
