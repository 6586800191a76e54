/*
 * Turns one pinyin syllable into a toneless base and a tone number. normalize composes the text,
 * then walks it character by character, swapping each tone-marked vowel in the table for its plain
 * letter and keeping the tone of the last marked one; a syllable with no mark keeps the neutral
 * tone 5. parseDigitForm reads the "lv4" style instead, where the final digit is the tone and only
 * letters and ü may come before it. Neither sets the erhua fields, which stay false.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <unordered_map>
#include <utility>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Marked character (composed) to base letter and tone; tone 0 leaves the tone as it is.
const std::unordered_map<std::string, std::pair<char, int>>& toneMarks() {
    // Keys are precomposed characters; plain ü maps with tone 0 so it turns into "v" without
    // touching the tone.
    static const std::unordered_map<std::string, std::pair<char, int>> table = {
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}},
        {"ē", {'e', 1}}, {"é", {'e', 2}}, {"ě", {'e', 3}}, {"è", {'e', 4}},
        {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},
        {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}},
        {"ū", {'u', 1}}, {"ú", {'u', 2}}, {"ǔ", {'u', 3}}, {"ù", {'u', 4}},
        {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}}, {"ü", {'v', 0}},
        {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}}, {"ḿ", {'m', 2}},
    };
    return table;
}

}  // namespace

MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view syllable) {
    Syllable out;
    // Composing first lets a vowel with a combining mark match its precomposed row.
    const std::string composed = TtsText::composed(syllable);
    for (std::string_view character : TtsText::characters(composed)) {
        const auto found = toneMarks().find(std::string(character));
        if (found == toneMarks().end()) {
            out.base += character;
            continue;
        }
        out.base += found->second.first;
        // A later marked vowel overwrites an earlier one's tone: "lǜ" gives base "lv" and tone 4.
        if (found->second.second != 0) out.tone = found->second.second;
    }
    return out;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view syllable) {
    if (syllable.empty()) return std::nullopt;
    const char last = syllable.back();
    // Only 1 to 5 count; a syllable with no trailing digit is not of this form.
    if (last < '1' || last > '5') return std::nullopt;
    // Lowercasing and composing before the scan let "LÜ3" read as base "lv" and tone 3.
    const std::string lowered = TtsText::composed(TtsText::lowercased(syllable.substr(0, syllable.size() - 1)));
    // A lone digit such as "3" has no letters and is refused.
    if (lowered.empty()) return std::nullopt;
    Syllable out;
    out.tone = last - '0';
    for (char32_t c : TtsText::scalars(lowered)) {
        if (c == U'ü')
            out.base += 'v';
        else if (c >= U'a' && c <= U'z')
            out.base += static_cast<char>(c);
        else
            return std::nullopt;
    }
    return out;
}

}  // namespace vocalith
