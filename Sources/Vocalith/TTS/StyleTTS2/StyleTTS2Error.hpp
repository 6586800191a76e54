/*
 * Declares the StyleTTS2 engine's error type: an Error carrying a Kind and a message, created only
 * through named factories that pair each kind with its text.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class StyleTTS2Error : public Error {
public:
    // Callers branch on the kind rather than parsing the message.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized
    };

    static StyleTTS2Error modelFileNotFound(const std::string& name);
    static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
    static StyleTTS2Error downloadFailed(const std::string& text);
    static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
    static StyleTTS2Error textTooLong(int64_t tokenCount, int64_t maxLength);
    static StyleTTS2Error noBucketAvailable(int64_t tokenCount);
    static StyleTTS2Error phonemizationFailed(const std::string& text);
    static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
    static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected, const std::string& got);
    static StyleTTS2Error notInitialized();

    Kind kind() const { return kind_; }
    // Returns the message held by the Error base.
    const std::string& errorDescription() const { return description(); }

private:
    // Private, so every instance comes from a factory and carries a kind and a message that agree.
    StyleTTS2Error(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
