#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// English text as a user writes it, turned into text whose numbers are spelled out for a phonemizer.
class EnglishTextNormalizer {
public:
    EnglishTextNormalizer() = delete;

    // Never fails. Roman list markers first; then the written-to-spoken grammar, and this type's own
    // number rules only when the grammar gives nothing or leaves the text as it was.
    static std::string normalizeForFrontend(std::string_view text);

    // The steps on their own.
    static std::string spellRomanEnumerators(std::string_view text);
    static std::string spellNumericForms(std::string_view text);

    static std::vector<std::string> romanEnumeratorMatches(std::string_view text);
    static bool isSelfEvidentEnumerator(std::string_view token);
    static bool containsDigit(std::string_view text);
    static std::string pluralizeLastWord(std::string_view words);
};

}  // namespace vocalith
