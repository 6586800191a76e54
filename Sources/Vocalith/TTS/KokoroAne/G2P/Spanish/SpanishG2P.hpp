#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/KokoroAneLexicon.hpp"

namespace vocalith {

// Spanish text into one Kokoro phoneme string by rule: a lexicon answers stressed words first, letter
// rules, syllables and stress do the rest, and allophones are applied across each word and at word joins.
// Pure functions over constant tables.
class SpanishG2P {
  public:
    SpanishG2P() = delete;

    enum class Stress { primary, secondary, none };
    enum class SegmentKind { consonant, vowel, glide };

    struct Segment {
        std::string phone;  // empty for a silent medial h, which still parts vowels
        SegmentKind kind = SegmentKind::consonant;
        bool accented = false;
    };

    struct Syllable {
        std::vector<size_t> onset;
        std::vector<size_t> nucleus;
        std::vector<size_t> coda;
    };

    struct Token {
        std::string text;
        bool isWord = false;
        bool operator==(const Token&) const = default;
    };

    // Longer digit runs are read digit by digit; the grammar reads numbers up to the same length.
    static constexpr size_t maxNumberDigits = 15;

    // Throws KokoroAneError::inputProcessingFailed for a number sign it cannot read (a fraction sign).
    static std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon);
    // The Spanish words of a run of decimal digits; empty for anything else.
    static std::vector<std::string> numberWords(std::string_view digits);
    // The Spanish ordinal of a run of decimal digits, by its mark: "º" masculine, "ª" feminine, "er" the
    // short form ("primer"), up to fifteen digits ("dos milésimo", "millonésimo primero"); a longer run, or
    // one with a leading zero, is read digit by digit.
    enum class OrdinalMark { masculine, feminine, shortened };
    static std::vector<std::string> ordinalWords(std::string_view digits, OrdinalMark mark);
    static std::string phonemizeWord(std::string_view word, Stress stress);

    // Steps, open for tests.
    static std::vector<Token> tokenize(std::string_view text);
    static bool isAcronym(std::string_view word);
    static std::string spell(std::string_view word);
    static std::string applyAllophones(std::string_view phones, std::optional<char32_t> previous,
                                       bool firstPhoneOnly);
    static std::string stripStress(std::string_view phones);
    static std::string foldForeign(std::string_view word);
    static std::vector<Segment> segment(std::u32string_view letters);
    static std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
    static size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                                   const std::vector<Syllable>& syllables);
};

}  // namespace vocalith
