/*
 * Builds the message text for each error kind. Each factory pairs a Kind with a sentence that
 * starts with "Supertonic3" and embeds the caller's details, such as a file, stage or lower-layer
 * error text. formatList renders shapes for the two shape-mismatch messages.
 */
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

#include <cstdio>

#include "Vocalith/TTS/Supertonic3/Supertonic3Constants.hpp"

namespace vocalith {

// Joins the values with ", ", so an empty list gives "[]" and a single value gives "[7]".
std::string Supertonic3Error::formatList(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& file) {
    return {Kind::modelFileNotFound, "Supertonic3 model file not found: " + file};
}
Supertonic3Error Supertonic3Error::corruptedModel(const std::string& file, const std::string& underlying) {
    return {Kind::corruptedModel, "Supertonic3 model appears corrupted: " + file + " (" + underlying + ")"};
}
Supertonic3Error Supertonic3Error::downloadFailed(const std::string& text) {
    return {Kind::downloadFailed, "Supertonic3 download failed: " + text};
}
// Lists every code of availableLanguages in array order, joined by ", ", so the message always
// shows the full set of 32.
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& language) {
    std::string list;
    for (std::string_view code : Supertonic3Constants::availableLanguages)
        list += (list.empty() ? "" : ", ") + std::string(code);
    return {Kind::unsupportedLanguage, "Supertonic3 unsupported language '" + language + "'. Available: " + list};
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
    return {Kind::voiceStyleLoadFailed, "Supertonic3 voice style load failed at " + path + ": " + underlying};
}
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<int64_t>& expected,
                                                           const std::vector<int64_t>& got) {
    return {Kind::voiceStyleShapeMismatch, "Supertonic3 voice style " + component + " shape mismatch: expected " +
                                               formatList(expected) + ", got " + formatList(got)};
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& text) {
    return {Kind::unicodeIndexerLoadFailed, "Supertonic3 unicode_indexer.json load failed: " + text};
}
Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& text) {
    return {Kind::configLoadFailed, "Supertonic3 tts.json load failed: " + text};
}
// Shows the chunk's character count against the limit it broke.
Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
    return {Kind::textTooLong, "Supertonic3 input chunk has " + std::to_string(charCount) +
                                   " chars; max chunk length is " + std::to_string(maxLength) + "."};
}
Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
    return {Kind::inferenceFailed, "Supertonic3 " + stage + " inference failed: " + underlying};
}
Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
    return {Kind::invalidTensorShape,
            "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got};
}
// Reported whenever a call arrives before a synthesizer has been published.
Supertonic3Error Supertonic3Error::notInitialized() {
    return {Kind::notInitialized, "Supertonic3 manager has not been initialized. Call initialize() first."};
}
Supertonic3Error Supertonic3Error::emptyText() {
    return {Kind::emptyText, "Supertonic3 received empty text after normalization."};
}
// %04X prints at least four uppercase hex digits: 0xE9 gives "U+00E9" and 0x1F600 gives "U+1F600".
// The widest form, "U+FFFFFFFF" with its terminator, fits in 16 bytes.
Supertonic3Error Supertonic3Error::unsupportedCharacter(char32_t scalar) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(scalar));
    return {Kind::unsupportedCharacter,
            std::string("Supertonic3 has no model id for the character ") + code + " (unicode_indexer.json)"};
}

}  // namespace vocalith
