/*
 * Converts a space-separated ARPAbet pronunciation to IPA by looking each phone up in a fixed
 * table of 39 phones. A symbol may end in a stress digit from 0 to 2: vowels then take their
 * stressed or unstressed IPA form, and "ˈ" or "ˌ" is put before a vowel with stress 1 or 2. A
 * consonant with any digit, an unknown phone or a pronunciation with no phones gives nothing. For
 * example, "R EH1 D" becomes "ɹˈɛd".
 */
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsArpabet.hpp"

#include <array>

namespace vocalith {
namespace {

// A null unstressed form is how toIpa tells a consonant from a vowel, and so decides whether a
// stress digit is allowed.
struct Phone {
    const char* arpabet;
    const char* stressed;    // the form with stress 1 or 2 (vowels) or the only form (consonants)
    const char* unstressed;  // stress 0; nothing for consonants
};

constexpr std::array<Phone, 39> phones = {{
    {"AA", "ɑː", "ɑː"},    {"AE", "æ", "æ"},     {"AH", "ʌ", "ə"},      {"AO", "ɔː", "ɔː"},
    {"AW", "aʊ", "aʊ"},    {"AY", "aɪ", "aɪ"},   {"EH", "ɛ", "ɛ"},      {"ER", "ɜː", "ɚ"},
    {"EY", "eɪ", "eɪ"},    {"IH", "ɪ", "ɪ"},     {"IY", "iː", "i"},     {"OW", "oʊ", "oʊ"},
    {"OY", "ɔɪ", "ɔɪ"},    {"UH", "ʊ", "ʊ"},     {"UW", "uː", "u"},     {"B", "b", nullptr},
    {"CH", "tʃ", nullptr}, {"D", "d", nullptr},  {"DH", "ð", nullptr},  {"F", "f", nullptr},
    {"G", "ɡ", nullptr},   {"HH", "h", nullptr}, {"JH", "dʒ", nullptr}, {"K", "k", nullptr},
    {"L", "l", nullptr},   {"M", "m", nullptr},  {"N", "n", nullptr},   {"NG", "ŋ", nullptr},
    {"P", "p", nullptr},   {"R", "ɹ", nullptr},  {"S", "s", nullptr},   {"SH", "ʃ", nullptr},
    {"T", "t", nullptr},   {"TH", "θ", nullptr}, {"V", "v", nullptr},   {"W", "w", nullptr},
    {"Y", "j", nullptr},   {"Z", "z", nullptr},  {"ZH", "ʒ", nullptr},
}};

}  // namespace

std::optional<std::string> LuxTtsArpabet::toIpa(std::string_view arpabet) {
    std::string ipa;
    size_t position = 0;
    bool any = false;
    while (position < arpabet.size()) {
        if (arpabet[position] == ' ') {
            ++position;
            continue;
        }
        size_t end = arpabet.find(' ', position);
        if (end == std::string_view::npos) end = arpabet.size();
        std::string_view symbol = arpabet.substr(position, end - position);
        position = end;
        char stress = 0;
        // Only a trailing '0', '1' or '2' is taken as stress, so "AH0" looks up "AH". A bare "1"
        // leaves an empty symbol, which matches no phone.
        if (!symbol.empty() && symbol.back() >= '0' && symbol.back() <= '2') {
            stress = symbol.back();
            symbol.remove_suffix(1);
        }
        const Phone* found = nullptr;
        // A linear scan of the table; the ARPAbet names are distinct, so at most one phone
        // matches.
        for (const Phone& phone : phones)
            if (symbol == phone.arpabet) found = &phone;
        if (!found) return std::nullopt;
        // A consonant with a digit, such as "T1", fails the whole pronunciation, not just that
        // phone.
        if (!found->unstressed) {
            if (stress != 0) return std::nullopt;
            ipa += found->stressed;
        } else if (stress == '1') {
            ipa += std::string("ˈ") + found->stressed;
        } else if (stress == '2') {
            ipa += std::string("ˌ") + found->stressed;
        } else {
            // Both stress 0 and no digit at all take this branch: "IY" and "IY0" give "i", while
            // "IY1" gives "ˈiː".
            ipa += found->unstressed;
        }
        any = true;
    }
    // Reached when the input is empty or holds only spaces.
    if (!any) return std::nullopt;
    return ipa;
}

}  // namespace vocalith
