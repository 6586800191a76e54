/*
 * Changes tones from the pinyin of a whole syllable list, with no word boundaries: first 不 and 一
 * by the tone of the syllable after them, then every run of third tones across the whole list.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace vocalith {

int MandarinToneSandhi::yiTone(int nextTone) {
    // 一 reads with the fourth tone before tones 1 to 3, the second before tone 4, and keeps the
    // first before a neutral tone or any other value.
    if (nextTone >= 1 && nextTone <= 3) return 4;
    if (nextTone == 4) return 2;
    return 1;
}

void MandarinToneSandhi::applyThirdTones(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, size_t begin,
                                         size_t end) {
    for (size_t i = begin; i < end;) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        size_t runEnd = i;
        while (runEnd < end && syllables[runEnd].tone == 3) ++runEnd;
        // Example: tones 3, 3, 3 become 2, 2, 3; a lone third tone is left as it is.
        for (size_t k = i; k + 1 < runEnd; ++k) syllables[k].tone = 2;
        i = runEnd;
    }
}

void MandarinToneSandhi::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (size_t i = 1; i < syllables.size(); ++i) {
        auto& earlier = syllables[i - 1];
        const int later = syllables[i].tone;
        // 不是 (bu4 shi4) gives bu2; this reads the next tone before any third-tone change.
        if (earlier.base == "bu" && earlier.tone == 4 && later == 4)
            earlier.tone = 2;
        else if (earlier.base == "yi" && earlier.tone == 1)
            earlier.tone = yiTone(later);
    }
    applyThirdTones(syllables, 0, syllables.size());
}

}  // namespace vocalith
