#pragma once

#include <initializer_list>
#include <span>
#include <utility>
#include <string>
#include <string_view>

// The constant tables of the Japanese kana rules.
namespace vocalith::japanese_kana {

// Phonemes of one or two kana (a full-size kana and a small one) or a punctuation mark; null if none.
const std::string* kanaEntry(std::string_view key);

inline constexpr std::string_view sutegana[] = {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
inline constexpr std::string_view odoriji[] = {"〃", "々", "ゝ", "ゞ", "ヽ", "ヾ"};
// Small katakana extensions and their full-size forms.
inline constexpr std::pair<std::string_view, std::string_view> katakanaPhoneticExtensions[] = {
    {"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"}, {"ㇶ", "ヒ"}, {"ㇷ", "フ"},
    {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"}, {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"}};
inline constexpr std::string_view openingSurfaces[] = {"「", "『", "«"};
inline constexpr std::string_view openingPhonemes[] = {"(", "["};
inline constexpr std::string_view closingSurfaces[] = {"」", "』", "»"};
inline constexpr std::string_view closingPhonemes[] = {"]", ")", ".", ",", "?", "!", ":"};
// A space before a glottal stop survives after these.
inline constexpr std::string_view punctuationBeforeGlottalStop[] = {
    "!", ",", ".", ":", ";", "?", "»", "—", "…", "\u201D", "\""};

inline bool isIn(std::string_view text, std::span<const std::string_view> set) {
    for (auto member : set) {
        if (member == text) return true;
    }
    return false;
}

inline bool isIn(std::string_view text, std::initializer_list<std::string_view> set) {
    return isIn(text, std::span<const std::string_view>(set.begin(), set.size()));
}

}  // namespace vocalith::japanese_kana
