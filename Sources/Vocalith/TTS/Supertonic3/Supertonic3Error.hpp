#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The one error of the Supertonic3 engine. Errors of lower layers arrive as their text.
class Supertonic3Error : public Error {
public:
    enum class Kind {
        modelFileNotFound, corruptedModel, downloadFailed, unsupportedLanguage, voiceStyleLoadFailed,
        voiceStyleShapeMismatch, unicodeIndexerLoadFailed, configLoadFailed, textTooLong, inferenceFailed,
        invalidTensorShape, notInitialized, emptyText, unsupportedCharacter
    };

    static Supertonic3Error modelFileNotFound(const std::string& file);
    static Supertonic3Error corruptedModel(const std::string& file, const std::string& underlying);
    static Supertonic3Error downloadFailed(const std::string& text);
    static Supertonic3Error unsupportedLanguage(const std::string& language);
    static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
    static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<int64_t>& expected,
                                                    const std::vector<int64_t>& got);
    static Supertonic3Error unicodeIndexerLoadFailed(const std::string& text);
    static Supertonic3Error configLoadFailed(const std::string& text);
    static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
    static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                               const std::string& got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();
    // A character the code-point table has no model id for: feeding the model an id it never learnt
    // gives garbage, so the chunk is refused instead.
    static Supertonic3Error unsupportedCharacter(char32_t scalar);

    Kind kind() const { return kind_; }
    const std::string& errorDescription() const { return description(); }

    // [1, 50, 256]
    static std::string formatList(const std::vector<int64_t>& values);

private:
    Supertonic3Error(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
