#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace vocalith {

// When a written 儿 is the rhotic ending of the syllable before it, and the merge of such endings.
class MandarinErhua {
public:
    MandarinErhua() = delete;

    // `word` and `preceding` are characters; `preceding` is what comes before the word in the run.
    static bool isSuffix(std::span<const std::string_view> word, std::span<const std::string_view> preceding);
    static bool isSuffix(std::string_view word, std::string_view preceding);
    // Folds every marked "er" into the syllable before it, unless that one is empty or "er" itself.
    static void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
};

}  // namespace vocalith
