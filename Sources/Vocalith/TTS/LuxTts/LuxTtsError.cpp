/*
 * Builds each LuxTtsError case through a named factory. Each factory sets the kind, the detail the
 * case carries and a message with a fixed prefix. For corruptedModel and inferenceFailed it also
 * keeps the underlying error text.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"

namespace vocalith {

LuxTtsError LuxTtsError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, message, "LuxTTS model download failed: " + message};
}
LuxTtsError LuxTtsError::modelFileNotFound(const std::string& name) {
    return {Kind::modelFileNotFound, name, "LuxTTS model file not found: " + name};
}
// The model name is the detail, and the underlying text appears both in the message and in
// underlying().
LuxTtsError LuxTtsError::corruptedModel(const std::string& name, const std::string& underlying) {
    return {Kind::corruptedModel, name, "LuxTTS model " + name + " failed to load: " + underlying,
            underlying};
}
LuxTtsError LuxTtsError::tokenizerFailed(const std::string& message) {
    return {Kind::tokenizerFailed, message, "LuxTTS tokenizer failure: " + message};
}
LuxTtsError LuxTtsError::invalidPromptAudio(const std::string& message) {
    return {Kind::invalidPromptAudio, message, "LuxTTS prompt audio invalid: " + message};
}
LuxTtsError LuxTtsError::inputTooLong(const std::string& message) {
    return {Kind::inputTooLong, message, "LuxTTS input exceeds the fixed model shape bucket: " + message};
}
// The only case with counts and no detail: the private constructor takes no counts, so they are
// set afterwards. (80, 120) reads "features length 80 < token count 120 yields < 1 frame per token
// ...".
LuxTtsError LuxTtsError::degenerateDuration(int featuresLength, int tokensCount) {
    LuxTtsError error(Kind::degenerateDuration, "",
                      "LuxTTS duration estimate is degenerate: features length " +
                          std::to_string(featuresLength) + " < " + "token count " +
                          std::to_string(tokensCount) + " yields < 1 frame per token, which would collapse " +
                          "every frame onto the pad slot (prompt too short or too many tokens)");
    error.featuresLength_ = featuresLength;
    error.tokensCount_ = tokensCount;
    return error;
}
LuxTtsError LuxTtsError::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, stage, "LuxTTS inference failed at " + stage + ": " + underlying,
            underlying};
}
// Carries no detail; the message tells the caller to run initialize() first.
LuxTtsError LuxTtsError::notInitialized() {
    return {Kind::notInitialized, "", "LuxTTS is not initialized. Call initialize() first."};
}

}  // namespace vocalith
