#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace vocalith {

// The tone changes of 不, 一 and third tones, aware of word boundaries and part-of-speech tags.
class MandarinToneSandhiPOS {
public:
    MandarinToneSandhiPOS() = delete;

    // Half-open range of syllable indices; the part outside the syllable list is ignored.
    struct WordRange {
        size_t lowerBound = 0;
        size_t upperBound = 0;
    };

    // Throws std::invalid_argument unless there is one tag per word.
    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
                      const std::vector<std::string>& tags);
};

}  // namespace vocalith
