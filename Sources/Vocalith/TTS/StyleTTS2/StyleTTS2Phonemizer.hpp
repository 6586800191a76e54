#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// English text to the IPA phoneme string of the StyleTTS2 and Mirova models: kept punctuation, listed
// initialisms, the lexicon, short all-capital words as letter names, then the neural G2P model. With two
// empty tables it is the G2P-only phonemizer. Immutable once made; copies may run on any thread.
class StyleTTS2Phonemizer {
public:
    using Table = std::unordered_map<std::string, std::vector<std::string>>;
    // One word's phoneme tokens, nothing when the model declines; may throw.
    using WordFallback = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // Without a fallback, words outside the lexicon go to the shared English G2P model.
    StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes, WordFallback fallback = {});

    // The empty string for blank text; StyleTTS2Error (phonemizationFailed) when no word resolved.
    std::string phonemize(std::string_view text) const;
    // phonemize, then the StyleTTS2 ids with the leading pad.
    std::vector<int32_t> encode(std::string_view text) const;

    const Table& wordToPhonemes() const { return wordToPhonemes_; }
    const Table& caseSensitiveWordToPhonemes() const { return caseSensitiveWordToPhonemes_; }

    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);
    static std::string expandMisakiShorthand(std::string_view text);

private:
    std::optional<std::vector<std::string>> lookupLexicon(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

    AppLogger logger_;
    Table wordToPhonemes_;
    Table caseSensitiveWordToPhonemes_;
    WordFallback fallback_;
};

}  // namespace vocalith
