/*
 * Declares the single error type of the Tamsel engine: a Kind tag plus optional payloads on top of
 * the shared Error base. The constructor is private, so every instance comes from one of the named
 * factories, and each factory decides which payloads are set.
 */
#pragma once

#include <cstdint>
#include <string>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// The one error of the Tamsel engine: its inference core, model store and manager.
class TamselError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        unsupportedComputeUnits,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized
    };

    static TamselError downloadFailed(const std::string& text);
    static TamselError modelFileNotFound(const std::string& text);
    static TamselError corruptedModel(const std::string& fileName, const std::string& underlying);
    static TamselError unsupportedComputeUnits(const std::string& name);
    static TamselError inputProcessingFailed(const std::string& text);
    static TamselError durationOverflow(int64_t frames, int64_t maxFrames);
    static TamselError predictionFailed(const std::string& text);
    static TamselError notInitialized();

    Kind kind() const { return kind_; }
    // The payload text: the file name of corruptedModel, empty for durationOverflow and notInitialized.
    const std::string& detail() const { return detail_; }
    // Empty except for corruptedModel.
    const std::string& underlying() const { return underlying_; }
    // Zero except for durationOverflow, which sets both counts.
    int64_t frames() const { return frames_; }
    int64_t maxFrames() const { return maxFrames_; }
    const std::string& errorDescription() const { return description(); }

private:
    // Only the factories call this; payloads they leave unset stay empty or zero.
    TamselError(Kind kind, std::string detail, std::string text) : Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
    std::string underlying_;
    int64_t frames_ = 0;
    int64_t maxFrames_ = 0;
};

}  // namespace vocalith
