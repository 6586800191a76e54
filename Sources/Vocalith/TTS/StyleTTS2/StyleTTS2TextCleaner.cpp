/*
 * Builds one fixed symbol table (the pad, then the characters of the punctuation, letters and
 * ipaLetters texts) and turns phoneme text into indices into it. The table, its NFC-keyed
 * dictionary and the longest-decomposition bound are function-local statics, built on first use
 * and shared by all later calls. encode splits text into characters, looks each up as given, then
 * under its NFC form when it is short enough to match; characters with no entry are dropped. Any
 * ICU failure falls back to the raw bytes instead of throwing.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

namespace {

// Returns the NFC form of one character. If ICU cannot supply the normaliser or fails to
// normalise, the input comes back unchanged, so the lookup degrades to an exact byte match.
std::string canonical(std::string_view character) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return std::string(character);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
    icu::UnicodeString normalized = nfc->normalize(source, status);
    if (U_FAILURE(status)) return std::string(character);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per scalar in
// valid UTF-8: "é" as C3 A9 counts 1.
size_t scalarCount(std::string_view text) {
    size_t count = 0;
    for (char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

// Scalars in the longest full canonical decomposition of a symbol. A decomposition is never shorter than
// the text it decomposes, so a longer cluster is equivalent to no symbol; normalising it anyway (a run of
// thousands of combining marks) would take time quadratic in its length.
size_t longestDecomposedSymbol() {
    // Built once. The floor of 1 keeps single-scalar characters eligible; if the NFD instance is
    // unavailable, each symbol's own scalar count is the bound.
    static const size_t longest = [] {
        size_t out = 1;
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        for (const std::string& symbol : StyleTTS2TextCleaner::symbols()) {
            size_t length = scalarCount(symbol);
            if (U_SUCCESS(status) && nfd != nullptr) {
                UErrorCode local = U_ZERO_ERROR;
                const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(symbol), local);
                if (U_SUCCESS(local)) length = std::max<size_t>(length, static_cast<size_t>(decomposed.countChar32()));
            }
            out = std::max(out, length);
        }
        return out;
    }();
    return longest;
}

}  // namespace

// Table order fixes every id: pad is 0, these characters follow from 1, so editing any of these
// texts shifts every later id.
const std::string& StyleTTS2TextCleaner::punctuation() {
    static const std::string text = TtsText::utf8(std::u32string{
        U';', U':', U',', U'.', U'!', U'?', 0x00A1, 0x00BF, 0x2014, 0x2026, U'"', 0x00AB, 0x00BB, 0x201C, 0x201D, U' '});
    return text;
}

const std::string& StyleTTS2TextCleaner::letters() {
    static const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return text;
}

const std::string& StyleTTS2TextCleaner::ipaLetters() {
    static const std::string text = TtsText::utf8(std::u32string{
        0x0251, 0x0250, 0x0252, 0x00E6, 0x0253, 0x0299, 0x03B2, 0x0254, 0x0255, 0x00E7, 0x0257, 0x0256, 0x00F0,
        0x02A4, 0x0259, 0x0258, 0x025A, 0x025B, 0x025C, 0x025D, 0x025E, 0x025F, 0x0284, 0x0261, 0x0260, 0x0262,
        0x029B, 0x0266, 0x0267, 0x0127, 0x0265, 0x029C, 0x0268, 0x026A, 0x029D, 0x026D, 0x026C, 0x026B, 0x026E,
        0x029F, 0x0271, 0x026F, 0x0270, 0x014B, 0x0273, 0x0272, 0x0274, 0x00F8, 0x0275, 0x0278, 0x03B8, 0x0153,
        0x0276, 0x0298, 0x0279, 0x027A, 0x027E, 0x027B, 0x0280, 0x0281, 0x027D, 0x0282, 0x0283, 0x0288, 0x02A7,
        0x0289, 0x028A, 0x028B, 0x2C71, 0x028C, 0x0263, 0x0264, 0x028D, 0x03C7, 0x028E, 0x028F, 0x0291, 0x0290,
        0x0292, 0x0294, 0x02A1, 0x0295, 0x02A2, 0x01C0, 0x01C1, 0x01C2, 0x01C3, 0x02C8, 0x02CC, 0x02D0, 0x02D1,
        0x02BC, 0x02B4, 0x02B0, 0x02B1, 0x02B2, 0x02B7, 0x02E0, 0x02E4, 0x02DE, 0x2193, 0x2191, 0x2192, 0x2197,
        0x2198, 0x0027, 0x0329, 0x0027, 0x1D7B});
    return text;
}

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
    // The combining mark after the first apostrophe joins it into one character: 177 symbols, not 178.
    static const std::vector<std::string> table = [] {
        // The pad goes first so it gets id 0, the id encode pushes when prependPad is set.
        std::vector<std::string> out{std::string(padSymbol)};
        for (const std::string* part : {&punctuation(), &letters(), &ipaLetters()})
            for (std::string_view character : TtsText::characters(*part)) out.emplace_back(character);
        return out;
    }();
    return table;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
    static const std::unordered_map<std::string, int32_t> table = [] {
        std::unordered_map<std::string, int32_t> out;
        const auto& all = symbols();
        // Two symbols with the same NFC form share one key, and the later index overwrites the
        // earlier one.
        for (size_t i = 0; i < all.size(); ++i) out[canonical(all[i])] = static_cast<int32_t>(i);
        return out;
    }();
    return table;
}

// Includes the pad.
int StyleTTS2TextCleaner::vocabularySize() { return static_cast<int>(symbols().size()); }

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
    const auto characters = TtsText::characters(text);
    std::vector<int32_t> ids;
    // An upper bound: dropped characters only make the result shorter.
    ids.reserve(characters.size() + (prependPad ? 1 : 0));
    if (prependPad) ids.push_back(0);
    const auto& table = dictionary();
    for (std::string_view character : characters) {
        // The exact lookup comes first, so text already in the table's form never calls ICU.
        auto it = table.find(std::string(character));
        // A character spelled as base plus combining mark that composes to a table symbol matches
        // here after NFC. A cluster with more scalars than the bound skips normalisation and is
        // dropped: with a bound of 3, a 5-scalar cluster is never normalised.
        if (it == table.end() && scalarCount(character) <= longestDecomposedSymbol()) it = table.find(canonical(character));
        if (it != table.end()) ids.push_back(it->second);
    }
    return ids;
}

}  // namespace vocalith
