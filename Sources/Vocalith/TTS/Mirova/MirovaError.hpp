/*
 * The single error type of the Mirova backend, an Error subclass tagged with a Kind. The private
 * constructor means every instance comes from a static factory. Each factory pairs its kind with a
 * fixed message prefix and the caller's detail, so callers can branch on kind() and show the
 * message as it is.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

class MirovaError : public Error {
  public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized
    };

    static MirovaError downloadFailed(const std::string& text) {
        return {Kind::downloadFailed, "Mirova model download failed: " + text};
    }
    static MirovaError modelFileNotFound(const std::string& name) {
        return {Kind::modelFileNotFound, "Mirova model file not found: " + name};
    }
    static MirovaError corruptedModel(const std::string& name, const std::string& underlying) {
        return {Kind::corruptedModel, "Mirova model " + name + " failed to load: " + underlying};
    }
    static MirovaError phonemizationFailed(const std::string& text) {
        return {Kind::phonemizationFailed, "Mirova phonemization failed: " + text};
    }
    static MirovaError inputProcessingFailed(const std::string& text) {
        return {Kind::inputProcessingFailed, "Mirova input processing failed: " + text};
    }
    // For example, durationOverflow(2300, 2048) reads "Predicted duration 2300 frames exceeds the
    // largest bucket (2048); shorten the input chunk."
    static MirovaError durationOverflow(int64_t frames, int64_t maxFrames) {
        return {Kind::durationOverflow, "Predicted duration " + std::to_string(frames) +
                                            " frames exceeds the largest bucket (" +
                                            std::to_string(maxFrames) + "); shorten the input chunk."};
    }
    static MirovaError predictionFailed(const std::string& text) {
        return {Kind::predictionFailed, "Mirova model prediction failed: " + text};
    }
    static MirovaError notInitialized() {
        return {Kind::notInitialized, "Mirova backend is not initialized; call initialize() first."};
    }

    Kind kind() const { return kind_; }
    // Returns the message stored by the base Error.
    const std::string& errorDescription() const { return description(); }

  private:
    // Private, so a kind can never be paired with the wrong message prefix.
    MirovaError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
};

}  // namespace vocalith
