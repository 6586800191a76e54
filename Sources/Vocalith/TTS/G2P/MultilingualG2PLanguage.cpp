/*
 * Maps each language to its model tag and its two Kokoro voice prefixes through one constant
 * table, scanned linearly in both directions. The table's row order is the order allCases returns.
 */
#include "Vocalith/TTS/G2P/MultilingualG2PLanguage.hpp"

namespace vocalith {

namespace {

struct Row {
    MultilingualG2PLanguage::Value value;
    const char* code;
    const char* female;
    const char* male;
};

// One row per enumerator, holding the tag, then the female and the male voice prefix; a code must
// be unique for fromRawValue to round-trip.
constexpr Row rows[] = {
    {MultilingualG2PLanguage::Value::americanEnglish, "eng-us", "af", "am"},
    {MultilingualG2PLanguage::Value::britishEnglish, "eng-uk", "bf", "bm"},
    {MultilingualG2PLanguage::Value::spanish, "spa", "ef", "em"},
    {MultilingualG2PLanguage::Value::french, "fra", "ff", "fm"},
    {MultilingualG2PLanguage::Value::hindi, "hin", "hf", "hm"},
    {MultilingualG2PLanguage::Value::italian, "ita", "if", "im"},
    {MultilingualG2PLanguage::Value::japanese, "jpn", "jf", "jm"},
    {MultilingualG2PLanguage::Value::brazilianPortuguese, "por-bz", "pf", "pm"},
    {MultilingualG2PLanguage::Value::mandarinChinese, "cmn", "zf", "zm"},
};

}  // namespace

std::vector<MultilingualG2PLanguage> MultilingualG2PLanguage::allCases() {
    std::vector<MultilingualG2PLanguage> out;
    for (const Row& row : rows) out.emplace_back(row.value);
    return out;
}

std::string MultilingualG2PLanguage::rawValue() const {
    for (const Row& row : rows)
        if (row.value == value_) return row.code;
    // Fallback for a value with no row: the first row's code.
    return rows[0].code;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view raw) {
    for (const Row& row : rows)
        if (raw == row.code) return MultilingualG2PLanguage(row.value);
    return std::nullopt;
}

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    // Voice prefixes are ASCII, so two bytes are the first two characters whenever they can match.
    if (voice.size() < 2) return std::nullopt;
    const std::string_view head = voice.substr(0, 2);
    // Example: a voice "bf_x" has head "bf", matching the British English row's female prefix; a
    // one-character voice returns nothing before any lookup.
    for (const Row& row : rows)
        if (head == row.female || head == row.male) return MultilingualG2PLanguage(row.value);
    return std::nullopt;
}

}  // namespace vocalith
