/*
 * Builds the voice-name lists and the per-language lookups of the Kokoro engine. Each list lives
 * in a function-local static, so it is built once on first call and the returned reference stays
 * valid until the program exits. KokoroAneVariant maps each of its five language cases to a
 * repository, a default voice and one of these lists. Its raw names are the strings it uses in
 * both directions, so rawValue and fromRawValue must change together.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"

#include <cstdio>

#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneVariant.hpp"

namespace vocalith {

namespace {

// Turns each number into "prefix" plus the number zero-padded to three digits. For example, prefix
// "zf_" with 1 gives "zf_001" and with 100 gives "zf_100". The result keeps the order of the
// numbers as given.
std::vector<std::string> numbered(const char* prefix, std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) {
        char id[16];
        // snprintf writes at most 16 bytes, NUL included. A three-character prefix with a number
        // up to 999 needs only 7 of them.
        std::snprintf(id, sizeof id, "%s%03d", prefix, n);
        out.emplace_back(id);
    }
    return out;
}

}  // namespace

const std::vector<std::string>& KokoroAneConstants::englishVoices() {
    // Besides the voices with English-style prefixes, this list also holds every name in the
    // Japanese, Spanish and French lists, so those names pass an English-variant voice check as
    // well.
    static const std::vector<std::string> voices = {
        "af_alloy",   "af_aoede",    "af_bella",   "af_heart",    "af_jessica",  "af_kore",       "af_nicole",
        "af_nova",    "af_river",    "af_sarah",   "af_sky",      "am_adam",     "am_echo",       "am_eric",
        "am_fenrir",  "am_liam",     "am_michael", "am_onyx",     "am_puck",     "am_santa",      "bf_alice",
        "bf_emma",    "bf_isabella", "bf_lily",    "bm_daniel",   "bm_fable",    "bm_george",     "bm_lewis",
        "ef_dora",    "em_alex",     "em_santa",   "ff_siwis",    "hf_alpha",    "hf_beta",       "hm_omega",
        "hm_psi",     "if_sara",     "im_nicola",  "jf_alpha",    "jf_gongitsune", "jf_nezumi",   "jf_tebukuro",
        "jm_kumo",    "pf_dora",     "pm_alex",    "pm_santa",    "zf_xiaobei",  "zf_xiaoni",     "zf_xiaoxiao",
        "zf_xiaoyi",  "zm_yunjian",  "zm_yunxi",   "zm_yunxia",   "zm_yunyang"};
    return voices;
}

const std::vector<std::string>& KokoroAneConstants::mandarinVoices() {
    // The lambda runs once, when the static is first initialized. Afterwards every call returns
    // the same vector.
    static const std::vector<std::string> voices = [] {
        std::vector<std::string> out = {"af_maple", "af_sol", "bf_vale"};
        // The numbers in the `female` and `male` lists do not overlap, and together they cover 1
        // through 100. That gives 55 "zf_" names and 45 "zm_" names, which follow the three named
        // voices for 103 entries in all. "zf_001", the Mandarin default, is among them.
        const auto female = numbered("zf_", {1,  2,  3,  4,  5,  6,  7,  8,  17, 18, 19, 21, 22, 23, 24, 26, 27, 28, 32,
                                             36, 38, 39, 40, 42, 43, 44, 46, 47, 48, 49, 51, 59, 60, 67, 70, 71, 72, 73,
                                             74, 75, 76, 77, 78, 79, 83, 84, 85, 86, 87, 88, 90, 92, 93, 94, 99});
        const auto male = numbered("zm_", {9,  10, 11, 12, 13, 14, 15, 16, 20, 25, 29, 30, 31, 33, 34, 35, 37, 41, 45, 50,
                                           52, 53, 54, 55, 56, 57, 58, 61, 62, 63, 64, 65, 66, 68, 69, 80, 81, 82, 89, 91,
                                           95, 96, 97, 98, 100});
        // The order is fixed: the named voices come first, then every "zf_" name, then every "zm_"
        // name, each in the order of its number list.
        out.insert(out.end(), female.begin(), female.end());
        out.insert(out.end(), male.begin(), male.end());
        return out;
    }();
    return voices;
}

const std::vector<std::string>& KokoroAneConstants::japaneseVoices() {
    static const std::vector<std::string> voices = {"jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro", "jm_kumo"};
    return voices;
}

const std::vector<std::string>& KokoroAneConstants::spanishVoices() {
    static const std::vector<std::string> voices = {"ef_dora", "em_alex", "em_santa"};
    return voices;
}

const std::vector<std::string>& KokoroAneConstants::frenchVoices() {
    static const std::vector<std::string> voices = {"ff_siwis"};
    return voices;
}

// This is a function rather than a constant because the path comes from Repo::kokoroAne when it is
// called.
std::string KokoroAneConstants::g2pRemoteRepo() { return Repo::kokoroAne.remotePath(); }

const std::vector<std::string>& KokoroAneConstants::japaneseG2PFiles() {
    static const std::vector<std::string> files = {japaneseSystemDictionaryFile, japaneseUnknownDictionaryFile,
                                                   japaneseCharCategoryFile, japaneseConnectionMatrixFile,
                                                   japaneseWordListFile};
    return files;
}

// The order here sets the order fromRawValue searches in. A new case has to be added here, in
// rawValue and in each switch below.
std::vector<KokoroAneVariant> KokoroAneVariant::allCases() {
    return {english(), mandarin(), japanese(), spanish(), french()};
}

std::string KokoroAneVariant::rawValue() const {
    switch (value_) {
        case Value::english: return "english";
        case Value::mandarin: return "mandarin";
        case Value::japanese: return "japanese";
        case Value::spanish: return "spanish";
        case Value::french: return "french";
    }
    // This is reached only for a value_ outside the five enumerators, which falls back to the
    // English name.
    return "english";
}

// The match is an exact, case-sensitive comparison against each case's rawValue. "Spanish" or an
// unknown string gives nullopt.
std::optional<KokoroAneVariant> KokoroAneVariant::fromRawValue(std::string_view raw) {
    for (const KokoroAneVariant variant : allCases())
        if (variant.rawValue() == raw) return variant;
    return std::nullopt;
}

// Spanish, French and English all resolve to the same repository. Only Mandarin and Japanese have
// their own.
Repo KokoroAneVariant::repo() const {
    switch (value_) {
        case Value::mandarin: return Repo::kokoroAneZh;
        case Value::japanese: return Repo::kokoroAneJa;
        default: return Repo::kokoroAne;
    }
}

// The string is built from the const char* constants. Each default is also present in the list
// that knownVoices returns for the same variant.
std::string KokoroAneVariant::defaultVoice() const {
    switch (value_) {
        case Value::english: return KokoroAneConstants::defaultVoice;
        case Value::mandarin: return KokoroAneConstants::defaultVoiceMandarin;
        case Value::japanese: return KokoroAneConstants::defaultVoiceJapanese;
        case Value::spanish: return KokoroAneConstants::defaultVoiceSpanish;
        case Value::french: return KokoroAneConstants::defaultVoiceFrench;
    }
    return KokoroAneConstants::defaultVoice;
}

const std::vector<std::string>& KokoroAneVariant::knownVoices() const {
    switch (value_) {
        case Value::english: return KokoroAneConstants::englishVoices();
        case Value::mandarin: return KokoroAneConstants::mandarinVoices();
        case Value::japanese: return KokoroAneConstants::japaneseVoices();
        case Value::spanish: return KokoroAneConstants::spanishVoices();
        case Value::french: return KokoroAneConstants::frenchVoices();
    }
    return KokoroAneConstants::englishVoices();
}

}  // namespace vocalith
