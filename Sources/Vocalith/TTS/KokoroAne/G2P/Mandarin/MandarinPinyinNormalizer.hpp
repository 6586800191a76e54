#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Reads one pinyin syllable, written with tone marks (the dictionary's form) or with a trailing tone
// digit (the custom lexicon's form). Pure functions over a constant table.
class MandarinPinyinNormalizer {
public:
    MandarinPinyinNormalizer() = delete;

    struct Syllable {
        std::string base;  // toneless; "v" stands for "ü"
        int tone = 5;      // 1 to 4, 5 for the neutral tone
        bool erhua = false;
        bool isErhuaSuffix = false;
        bool operator==(const Syllable&) const = default;
    };

    // The last marked vowel decides the tone; characters outside the table pass unchanged.
    static Syllable normalize(std::string_view syllable);
    static std::optional<Syllable> parseDigitForm(std::string_view syllable);
};

}  // namespace vocalith
