#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// Unicode helpers the synthesis front-ends share: characters are extended grapheme clusters, and
// property tests look at a character's first scalar. Invalid UTF-8 decodes as U+FFFD.
class TtsText {
public:
    TtsText() = delete;

    static std::vector<std::string_view> characters(std::string_view text);
    static std::u32string scalars(std::string_view text);
    static std::string utf8(char32_t scalar);
    static std::string utf8(std::u32string_view scalars);
    static char32_t firstScalar(std::string_view text);

    static bool isWhiteSpace(char32_t c);  // Unicode White_Space, line breaks included
    static bool isAlphabetic(char32_t c);
    static bool isLetter(char32_t c);  // general category L
    static bool isNumeric(char32_t c);     // any Numeric_Type other than none
    static bool isUppercase(char32_t c);
    // Zs and tab: the blank set of the markup and say-as rules, line breaks excluded.
    static bool isBlank(char32_t c);

    // The pieces between separators, empty ones dropped.
    static std::vector<std::string> split(std::string_view text, char separator);

    static std::string trimmedBlanks(std::string_view text);
    static std::string trimmedWhiteSpace(std::string_view text);
    static std::string lowercased(std::string_view text);
    static std::string uppercased(std::string_view text);
    // Canonical composed (NFC) and decomposed (NFD) forms.
    static std::string composed(std::string_view text);
    static std::string decomposed(std::string_view text);
    // Compatibility composed form (NFKC): half-width and full-width forms folded.
    static std::string compatibilityComposed(std::string_view text);
    static bool isDiacritic(char32_t c);
    // Every occurrence of `from` replaced, left to right, without rescanning replaced text.
    static std::string replacingAll(std::string text, std::string_view from, std::string_view to);
};

}  // namespace vocalith
