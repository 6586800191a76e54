/*
 * Builds each kind of TamselError with its payload text and a readable message. corruptedModel
 * also keeps the underlying reason, and durationOverflow keeps both frame numbers with an empty
 * detail.
 */
#include "Vocalith/TTS/Tamsel/TamselError.hpp"

namespace vocalith {

TamselError TamselError::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, text, "Tamsel model download failed: " + text};
}
TamselError TamselError::modelFileNotFound(const std::string& text) {
    return {Kind::modelFileNotFound, text, "Tamsel model file not found: " + text};
}
TamselError TamselError::corruptedModel(const std::string& fileName, const std::string& underlying) {
    // detail is the file name alone; the reason goes into underlying_ as well as into the message.
    TamselError error(Kind::corruptedModel, fileName,
                      "Tamsel model " + fileName + " failed to load: " + underlying);
    error.underlying_ = underlying;
    return error;
}
// name is the caller's label for the refused compute units, for example "cpuAndGPU".
TamselError TamselError::unsupportedComputeUnits(const std::string& name) {
    return {Kind::unsupportedComputeUnits, name,
            "Tamsel does not support compute units " + name +
                ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine."};
}
TamselError TamselError::inputProcessingFailed(const std::string& text) {
    return {Kind::inputProcessingFailed, text, "Tamsel input processing failed: " + text};
}
TamselError TamselError::durationOverflow(int64_t frames, int64_t maxFrames) {
    // For example, durationOverflow(4200, 4000) reads "Predicted duration 4200 frames exceeds the
    // model limit (4000); shorten the input."
    TamselError error(Kind::durationOverflow, "",
                      "Predicted duration " + std::to_string(frames) + " frames exceeds the model limit (" +
                          std::to_string(maxFrames) + "); shorten the input.");
    error.frames_ = frames;
    error.maxFrames_ = maxFrames;
    return error;
}
TamselError TamselError::predictionFailed(const std::string& text) {
    return {Kind::predictionFailed, text, "Tamsel model prediction failed: " + text};
}
TamselError TamselError::notInitialized() {
    return {Kind::notInitialized, "", "Tamsel backend is not initialized; call initialize() first."};
}

}  // namespace vocalith
