#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The one error of both Chatterbox engines, their tables and tokenizers.
class ChatterboxError : public Error {
  public:
    enum class Kind {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed
    };

    static ChatterboxError downloadFailed(const std::string& message);
    static ChatterboxError modelNotFound(const std::string& message);
    static ChatterboxError malformedAsset(const std::string& message);
    static ChatterboxError unsupportedLanguage(const std::string& code);
    static ChatterboxError textTooLong(int64_t tokens, int64_t max);
    // Refused from its length before tokenizing: `bytes` of text, each token `tokenBytes` at most, and
    // `markers` tokens on top give no fewer than `leastTokens`.
    static ChatterboxError textTooLongBeforeTokenizing(int64_t leastTokens, uint64_t bytes,
                                                       uint64_t tokenBytes, int64_t markers, int64_t max);
    static ChatterboxError generationTooLong(int64_t tokens, int64_t max);
    static ChatterboxError processingFailed(const std::string& message);

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return description(); }

  private:
    ChatterboxError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
