/*
 * Builds each ChatterboxError from its kind and a message with a fixed prefix for that kind,
 * through the private constructor. The length errors spell out the counts and the budget, so the
 * caller can see how far over the limit the text is and split it.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"

#include <cstdio>

#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace vocalith {

ChatterboxError ChatterboxError::downloadFailed(const std::string& message) {
    return {Kind::downloadFailed, "Chatterbox download failed: " + message};
}

ChatterboxError ChatterboxError::modelNotFound(const std::string& message) {
    return {Kind::modelNotFound, "Chatterbox model not found: " + message};
}

ChatterboxError ChatterboxError::malformedAsset(const std::string& message) {
    return {Kind::malformedAsset, "Chatterbox asset is malformed: " + message};
}

ChatterboxError ChatterboxError::unsupportedLanguage(const std::string& code) {
    std::string supported;
    // The list follows the sorted supported set and gets separators only between items, so it
    // reads "ar, da, de, …, tr" with no trailing comma.
    for (const std::string& language : ChatterboxConstants::supportedLanguages()) {
        if (!supported.empty()) supported += ", ";
        supported += language;
    }
    return {Kind::unsupportedLanguage, "Chatterbox language '" + code +
                                           "' is not supported by the C++ frontend yet "
                                           "(needs language-specific text preprocessing). Supported: " +
                                           supported};
}

ChatterboxError ChatterboxError::textTooLong(int64_t tokens, int64_t max) {
    return {Kind::textTooLong, "Text tokenizes to " + std::to_string(tokens) +
                                   " BPE tokens but the usable budget is " + std::to_string(max) +
                                   " (the prefill window minus the voice's conditioning); split the text"};
}

ChatterboxError ChatterboxError::textTooLongBeforeTokenizing(int64_t leastTokens, uint64_t bytes,
                                                             uint64_t tokenBytes, int64_t markers,
                                                             int64_t max) {
    // The marker clause appears only when markers are counted: 3 markers add ", and 3 markers"
    // after " a token", while with 0 the parenthesis closes right after " a token".
    const std::string onTop = markers > 0 ? ", and " + std::to_string(markers) + " markers" : std::string();
    return {Kind::textTooLong, "Text tokenizes to at least " + std::to_string(leastTokens) + " BPE tokens (" +
                                   std::to_string(bytes) + " bytes, at most " + std::to_string(tokenBytes) +
                                   " a token" + onTop + ") but the usable budget is " + std::to_string(max) +
                                   " (the prefill window minus the voice's conditioning); split the text"};
}

ChatterboxError ChatterboxError::generationTooLong(int64_t tokens, int64_t max) {
    char seconds[64];
    // Speech tokens turn into seconds at 25 per second, printed to one decimal, so a budget of 500
    // reads ≈ 20.0 s.
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(max) / 25.0);
    return {Kind::generationTooLong,
            "Generated " + std::to_string(tokens) + " speech tokens but the usable budget is " +
                std::to_string(max) + " \u2248 " + seconds +
                " s of audio (the flow bucket minus the voice's prompt tokens); split the text "
                "or load ChatterboxNanoOutputCapacity.extended (Nano only)"};
}

ChatterboxError ChatterboxError::processingFailed(const std::string& message) {
    return {Kind::processingFailed, "Chatterbox synthesis failed: " + message};
}

}  // namespace vocalith
