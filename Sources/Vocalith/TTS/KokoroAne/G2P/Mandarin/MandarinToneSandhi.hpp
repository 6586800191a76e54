#pragma once

#include <vector>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace vocalith {

// The tone changes of 不, 一 and consecutive third tones, from the pinyin alone.
class MandarinToneSandhi {
public:
    MandarinToneSandhi() = delete;

    static void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

    // The tone of 一 (yi1) before a syllable of `nextTone`.
    static int yiTone(int nextTone);
    // All but the last of every run of two or more third tones in [begin, end) become second tones.
    static void applyThirdTones(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin, size_t end);
};

}  // namespace vocalith
