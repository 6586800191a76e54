/*
 * Builds every KokoroAneError through one factory per Kind, each pairing the kind with a fixed
 * English message that has the caller's details spliced in. The private constructor in the header
 * makes these factories the only way to create the error. Paths are inserted through
 * path::string(), numbers through std::to_string, and a nested exception through its what().
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace vocalith {

KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
    return {Kind::modelNotLoaded, "KokoroAne model '" + name + "' not loaded. Call initialize() first."};
}
KokoroAneError KokoroAneError::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, "KokoroAne download failed: " + text};
}
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& file) {
    return {Kind::vocabMissing, "KokoroAne vocab.json not found at " + file.string() + "."};
}
KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& file, const std::string& text) {
    return {Kind::vocabParseFailed, "KokoroAne vocab.json at " + file.string() + " is malformed: " + text};
}
KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& file) {
    return {Kind::voicePackMissing, "KokoroAne voice pack not found at " + file.string() + "."};
}
KokoroAneError KokoroAneError::voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                             const std::vector<std::string>& available) {
    std::string list;
    // Joins the names with ", " and puts no separator before the first. For example, {"ef_dora",
    // "em_alex"} gives "ef_dora, em_alex". An empty list leaves nothing after "Available: ".
    for (const std::string& name : available) list += (list.empty() ? "" : ", ") + name;
    return {Kind::voiceNotFound, "KokoroAne voice '" + voice + "' is not available for the " +
                                     variant.rawValue() + " variant. Available: " + list};
}
KokoroAneError KokoroAneError::invalidVoicePack(const std::string& text) {
    return {Kind::invalidVoicePack, "KokoroAne voice pack is invalid: " + text};
}
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t count) {
    // The limit in the message is always maxPhonemeLength (510), whatever count the caller passes.
    return {Kind::phonemeSequenceTooLong, "KokoroAne phoneme sequence has " + std::to_string(count) +
                                              " characters (max " +
                                              std::to_string(KokoroAneConstants::maxPhonemeLength) + ")."};
}
KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& text) {
    return {Kind::inputProcessingFailed, "KokoroAne input processing failed: " + text};
}
KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    // Unlike the phoneme limit, the frame cap comes from the caller, so the message shows whatever
    // cap was checked.
    return {Kind::acousticFramesExceedCap, "KokoroAne PostAlbert produced T_a=" + std::to_string(have) +
                                               " frames > MAX_FRAMES=" + std::to_string(cap) +
                                               ". Chunk the input."};
}
KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, const std::exception& underlying) {
    // Only what() of the underlying exception is kept. Its type and any kind it carries are lost.
    return {Kind::predictionFailed, "KokoroAne stage '" + stage + "' failed: " + underlying.what()};
}
KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
    return {Kind::unexpectedOutputShape, "KokoroAne stage '" + stage +
                                             "' returned unexpected shape (expected " + expected + ", got " +
                                             got + ")."};
}
KokoroAneError KokoroAneError::nonFiniteModelOutput(const std::string& stage, const std::string& output) {
    // The message is two literal parts joined with +, so the second sentence follows "'. "
    // directly.
    return {Kind::nonFiniteModelOutput, "KokoroAne stage '" + stage + "' returned non-finite values in '" +
                                            output + "'. " +
                                            "The model runtime mis-executed the model on this system."};
}
KokoroAneError KokoroAneError::audioConversionFailed(const std::string& text) {
    return {Kind::audioConversionFailed, "KokoroAne audio conversion failed: " + text};
}

}  // namespace vocalith
