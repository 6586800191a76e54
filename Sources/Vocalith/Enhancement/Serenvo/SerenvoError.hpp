/*
 * Enhancer failures are built only through the named factories, because the constructor is
 * private. kind() tells which failure it is, and text() keeps the bare detail without the prefixed
 * description. lengthMismatch also records both sample counts.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Failures of the speech enhancer, its streams and its manager.
class SerenvoError : public Error {
public:
    enum class Kind { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    static SerenvoError modelLoadingFailed(const std::string& text) {
        return {Kind::modelLoadingFailed, "Failed to load Serenvo model: " + text, text};
    }
    // Carries no detail text. The two counts are read through mic() and reference(), which stay 0
    // for every other kind.
    static SerenvoError lengthMismatch(int64_t mic, int64_t reference) {
        SerenvoError error(Kind::lengthMismatch,
                           "Serenvo mic (" + std::to_string(mic) + ") and reference (" + std::to_string(reference) +
                               ") sample counts differ",
                           {});
        error.mic_ = mic;
        error.reference_ = reference;
        return error;
    }
    static SerenvoError modelProcessingFailed(const std::string& text) {
        return {Kind::modelProcessingFailed, "Serenvo processing failed: " + text, text};
    }
    static SerenvoError notInitialized() { return {Kind::notInitialized, "Serenvo not initialized", {}}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    int64_t mic() const noexcept { return mic_; }
    int64_t reference() const noexcept { return reference_; }

private:
    SerenvoError(Kind kind, std::string description, std::string text)
        : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    int64_t mic_ = 0;
    int64_t reference_ = 0;
};

}  // namespace vocalith
