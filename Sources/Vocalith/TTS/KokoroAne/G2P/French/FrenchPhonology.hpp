#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace vocalith {

// French text into one Kokoro phoneme string: tokens, fixed phrases, spelled acronyms, elision, stress,
// hyphenated compounds and liaison over word pronunciations that a caller's lookup supplies. Pure
// functions over constant tables.
class FrenchPhonology {
public:
    FrenchPhonology() = delete;

    enum class Stress { primary, secondary, none };

    struct Token {
        std::string text;
        bool isWord = false;
        bool spaceBefore = false;
        bool operator==(const Token&) const = default;
    };

    // `mapped` phonemes are already in the Kokoro notation; `unmapped` ones (citation forms and the
    // neural fallback) go through mapToEspeak, and a leading "ʼ" marks an aspirated h.
    struct Pronunciation {
        enum class Kind { mapped, unmapped };
        Kind kind = Kind::mapped;
        std::string phonemes;
        bool hAspire = false;
        static Pronunciation mapped(std::string phonemes, bool hAspire) { return {Kind::mapped, std::move(phonemes), hAspire}; }
        static Pronunciation unmapped(std::string phonemes) { return {Kind::unmapped, std::move(phonemes), false}; }
    };

    struct Piece {
        bool isWord = false;
        std::string text;
        bool spaceBefore = false;
    };

    struct WordPhonemes {
        std::string phonemes;
        bool hAspire = false;
    };

    using IsLexiconEntry = std::function<bool(const std::string&)>;
    using Lookup = std::function<std::optional<Pronunciation>(const std::string&)>;

    // Text level.
    static std::string phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry, const Lookup& lookup);
    static std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);
    static WordPhonemes wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
    static std::vector<Token> tokenize(std::string_view text);
    static std::optional<std::pair<size_t, std::string>> matchPhrase(const std::vector<Token>& tokens, size_t at);
    static bool isSpelledAcronym(std::string_view token);
    static std::string spell(std::string_view word);
    static std::string join(const std::vector<Piece>& pieces);

    // Phoneme level.
    static std::string stripStress(std::string_view phonemes);
    static int lastVowelIndex(std::u32string_view scalars);
    static std::string addStress(std::string_view phonemes, Stress stress);
    static bool startsWithVowel(std::string_view phonemes);
    static std::string mapToEspeak(std::string_view phonemes, std::string_view word);
    static std::string applyLiaison(std::string_view word, std::string_view phonemes);
    // Capture group 1 of every match, skipping matches where it took no part; empty when the pattern
    // does not compile.
    static std::vector<std::string> allMatches(std::string_view text, std::string_view pattern);

    static bool isVowel(char32_t c);
    static bool isConsonant(char32_t c);
};

}  // namespace vocalith
