/*
 * Builds each StyleTTS2Error with its kind and a readable message naming the model file, stage,
 * text or counts the caller passes in.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace vocalith {

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, "StyleTTS2 model file not found: " + name};
}
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& name, const std::string& underlying) {
    // The underlying failure text goes in parentheses after the file name. This matches the (name,
    // reason) pair that TtsModelFolder::loadModel hands its corrupted callback.
    return {Kind::corruptedModel, "StyleTTS2 model appears corrupted: " + name + " (" + underlying + ")"};
}
StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, "StyleTTS2 download failed: " + text};
}
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
    return {Kind::unsupportedReferenceAudio, "StyleTTS2 reference audio could not be loaded: " + text};
}
// For example, textTooLong(300, 256) reads "Text produced 300 tokens; StyleTTS2 max bucket holds
// 256."
StyleTTS2Error StyleTTS2Error::textTooLong(int64_t tokenCount, int64_t maxLength) {
    return {Kind::textTooLong, "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                                   std::to_string(maxLength) + "."};
}
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int64_t tokenCount) {
    // The maximum reported is the last entry of bucketTokenSizes, 256, not a value passed in by
    // the caller.
    return {Kind::noBucketAvailable, "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                                         " tokens (max bucket = " +
                                         std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ")."};
}
StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
    return {Kind::phonemizationFailed, "StyleTTS2 phonemization failed: " + text};
}
StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    // stage names the model step that failed and comes before the underlying message.
    return {Kind::inferenceFailed, "StyleTTS2 " + stage + " inference failed: " + underlying};
}
StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
    return {Kind::invalidTensorShape,
            "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}
StyleTTS2Error StyleTTS2Error::notInitialized() {
    return {Kind::notInitialized, "StyleTTS2 manager has not been initialized. Call initialize() first."};
}

}  // namespace vocalith
