/*
 * Converts a pinyin syllable into the bopomofo symbols of the Kokoro Mandarin vocabulary. The y-
 * and w- spellings are first rewritten whole, then the initial is split off by prefix match. The
 * final is adjusted for the apical vowel, for u after j/q/x and for the contracted ui/un/iu. Each
 * part is looked up, then ㄦ is appended for erhua and a digit for the tone. Every table is a
 * function-local static built once.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

#include <array>

namespace vocalith {

namespace {

// Longest first where it matters: zh, ch and sh before z, c and s.
constexpr std::array<std::string_view, 21> initials = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                       "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};

// Matches only whole syllables, so "yuan" becomes "van" while anything not listed passes through
// unchanged.
const std::unordered_map<std::string, std::string>& spellings() {
    static const std::unordered_map<std::string, std::string> table = {
        {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},    {"yao", "iao"},   {"you", "iou"},  {"yan", "ian"},
        {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"}, {"yong", "iong"}, {"wu", "u"},     {"wa", "ua"},
        {"wo", "uo"},    {"wai", "uai"},   {"wei", "uei"},  {"wan", "uan"},   {"wen", "uen"},  {"wang", "uang"},
        {"weng", "ueng"}, {"yu", "v"},     {"yue", "ve"},   {"yuan", "van"},  {"yun", "vn"},
    };
    return table;
}

}  // namespace

const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
    static const std::unordered_map<std::string, std::string> table = {
        {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"},  {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return table;
}

const std::unordered_map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
    static const std::unordered_map<std::string, std::string> table = {
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},   {"ie", "ㄝ"},   {"ai", "ㄞ"},   {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},  {"ang", "ㄤ"},  {"eng", "ㄥ"},  {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},  {"iii", "十"},  {"ve", "月"},   {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},  {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"},  {"uan", "万"}, {"uang", "王"}, {"uei", "为"},  {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"},  {"vn", "云"},
    };
    return table;
}

// Punctuation scalars that may stand in the output as themselves.
const std::unordered_set<char32_t>& MandarinBopomofoMap::allowedPunctuation() {
    static const std::unordered_set<char32_t> set = {U';', U':', U',', U'.', U'!', U'?', U'/', U'\u2014',
                                                     U'\u2026', U'"', U'(', U')', U'\u201C', U'\u201D', U' '};
    return set;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(std::string_view syllable) {
    const auto found = spellings().find(std::string(syllable));
    return found == spellings().end() ? std::string(syllable) : found->second;
}

// Example: "shi" with tone 4 splits into "sh" and "i". The final becomes "iii", giving ㄕ, then the
// finalMap symbol for "iii", then "4". "er" matches no initial and encodes as the final ㄦ alone.
std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string spelling = normalizePinyinForLookup(syllable);
    std::string initial;
    // The first prefix that matches wins, so the order of initials decides; "zh" must be tried
    // before "z".
    for (std::string_view candidate : initials)
        if (spelling.starts_with(candidate)) {
            initial = candidate;
            break;
        }
    std::string final = spelling.substr(initial.size());

    // The apical vowel after sibilants and retroflexes.
    if (final == "i") {
        if (initial == "z" || initial == "c" || initial == "s") final = "ii";
        else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
    }
    // "juan" gives the final "uan", which becomes "van" here, since after j, q and x a written u
    // is the v row of the table.
    if ((initial == "j" || initial == "q" || initial == "x") && final.starts_with('u')) final[0] = 'v';

    std::string out;
    if (!initial.empty()) {
        // Only syllables with an initial can carry the contracted forms, because those without one
        // were already expanded by the spelling table, so "gui" looks up "uei".
        if (final == "ui") final = "uei";
        else if (final == "un") final = "uen";
        else if (final == "iu") final = "iou";
        const auto symbol = initialMap().find(initial);
        // Every entry of initials has a key in initialMap, so only the final lookup can fail for a
        // found initial.
        if (symbol == initialMap().end()) return std::nullopt;
        out += symbol->second;
    }
    // A syllable that is only an initial, such as "zh", gets just the initial's symbol.
    if (!final.empty()) {
        const auto symbol = finalMap().find(final);
        if (symbol == finalMap().end()) return std::nullopt;
        out += symbol->second;
    }
    if (erhua) out += "ㄦ";
    // A tone outside 1 to 5 adds no digit and does not fail.
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace vocalith
