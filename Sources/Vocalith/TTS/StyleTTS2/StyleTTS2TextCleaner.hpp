#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalith {

// The symbol table of the StyleTTS2 text encoder: one id per character (extended grapheme cluster) of a
// phoneme string, id 0 being the pad that starts every sequence.
class StyleTTS2TextCleaner {
public:
    StyleTTS2TextCleaner() = delete;

    static constexpr std::string_view padSymbol = "$";
    static const std::string& punctuation();
    static const std::string& letters();
    static const std::string& ipaLetters();
    // Characters as UTF-8 texts, in id order.
    static const std::vector<std::string>& symbols();
    // Keyed by the canonical (NFC) form of each character.
    static const std::unordered_map<std::string, int32_t>& dictionary();
    static int vocabularySize();

    // Ids of the characters that have one, in order; others are dropped. Characters match under canonical
    // equivalence.
    static std::vector<int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace vocalith
