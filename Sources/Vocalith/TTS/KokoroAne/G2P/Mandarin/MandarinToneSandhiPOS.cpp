/*
 * Changes tones using word ranges and part-of-speech tags along with the pinyin. 不 before a fourth
 * tone becomes second unless it sits between two equal syllables, and 一 follows the next tone
 * unless it is a one-syllable word tagged "m". Third-tone runs are then changed inside each word
 * first, and after that at each boundary where a word's last syllable and the next word's first
 * are both third tones. Ranges are clipped to the syllable list so out-of-range bounds cannot
 * index past it.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace vocalith {

void MandarinToneSandhiPOS::apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
                                  const std::vector<WordRange>& words, const std::vector<std::string>& tags) {
    // Words and tags are matched by position, so their counts must agree; a mismatch throws
    // std::invalid_argument before any tone changes.
    if (tags.size() != words.size())
        throw std::invalid_argument("Mandarin tone sandhi needs one tag per word: " + std::to_string(words.size()) +
                                    " words, " + std::to_string(tags.size()) + " tags");
    const size_t count = syllables.size();
    if (count < 2) return;

    // Ranges clipped to the syllable list.
    std::vector<std::pair<size_t, size_t>> clipped;
    clipped.reserve(words.size());
    for (const WordRange& word : words) {
        // A range past the list is shortened, and an upper bound below the lower one becomes an
        // empty range.
        const size_t begin = std::min(word.lowerBound, count);
        clipped.emplace_back(begin, std::clamp(word.upperBound, begin, count));
    }
    std::vector<std::optional<size_t>> wordOf(count);
    // Where ranges overlap, a syllable belongs to the later word.
    for (size_t w = 0; w < clipped.size(); ++w)
        for (size_t i = clipped[w].first; i < clipped[w].second; ++i) wordOf[i] = w;

    for (size_t j = 0; j + 1 < count; ++j) {
        auto& syllable = syllables[j];
        const int next = syllables[j + 1].tone;
        if (syllable.base == "bu" && syllable.tone == 4 && next == 4) {
            // A不A (是不是) keeps the fourth tone.
            if (!(j > 0 && syllables[j - 1].base == syllables[j + 1].base)) syllable.tone = 2;
        } else if (syllable.base == "yi" && syllable.tone == 1) {
            const auto word = wordOf[j];
            // The length comes from the unclipped range; a syllable in no word is never a lone
            // numeral.
            const bool loneNumeral = word && words[*word].upperBound - words[*word].lowerBound == 1 && tags[*word] == "m";
            if (!loneNumeral) syllable.tone = MandarinToneSandhi::yiTone(next);
        }
    }

    // Words with tones 3, 3 then 3 first become 2, 3 then 3 inside each word, and the boundary
    // pass below gives 2, 2, 3.
    for (const auto& [begin, end] : clipped) MandarinToneSandhi::applyThirdTones(syllables, begin, end);
    for (size_t w = 0; w + 1 < clipped.size(); ++w) {
        const auto& earlier = clipped[w];
        const auto& later = clipped[w + 1];
        // An empty word on either side leaves that boundary unchecked.
        if (earlier.first == earlier.second || later.first == later.second) continue;
        auto& last = syllables[earlier.second - 1];
        if (last.tone == 3 && syllables[later.first].tone == 3) last.tone = 2;
    }
}

}  // namespace vocalith
