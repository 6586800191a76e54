/*
 * Both language lists are function-local statics built on first call and handed out by reference,
 * so every caller shares the same set.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace vocalith {

const std::set<std::string>& ChatterboxConstants::supportedLanguages() {
    static const std::set<std::string> languages{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                                 "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return languages;
}

const std::set<std::string>& ChatterboxConstants::unsupportedLanguages() {
    static const std::set<std::string> languages{"zh", "ja", "he", "ko", "ru"};
    return languages;
}

}  // namespace vocalith
