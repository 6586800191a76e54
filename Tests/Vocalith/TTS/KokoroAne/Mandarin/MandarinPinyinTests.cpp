/*
 * Checks the Mandarin pinyin helpers: normalize turns tone marks into a tone number,
 * parseDigitForm reads a trailing tone digit, and MandarinBopomofoMap::encode builds a Bopomofo
 * string from a spelling, a tone and an erhua flag. The initial, final and punctuation tables are
 * checked by size and membership. Each table of cases runs through one call and prints the input
 * when a case fails.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

using namespace vocalith;
using Syllable = MandarinPinyinNormalizer::Syllable;

// normalize reads only tone marks and folds ü to v. An unmarked syllable, a trailing digit as in
// "zhong1" and the empty string all come back with tone 5 and their text unchanged.
TEST(MandarinPinyinNormalizerTest, ToneMarks) {
    struct Case { const char* input; const char* base; int tone; };
    const Case cases[] = {
        {"lǜ", "lv", 4},         {"lü", "lv", 5},        {"ma", "ma", 5},
        {"Mā", "Ma", 1},         {"zhong1", "zhong1", 5}, {"", "", 5},
        {"zhōng", "zhong", 1},   {"hǎo", "hao", 3},      {"ǹg", "ng", 4},
        {"ḿ", "m", 2},           {"ma\u0300", "ma", 4},  // combining grave matches the precomposed row
        {"lu\u0308e\u0300", "lve", 4},                   // combining diaeresis, then the last mark decides
        {"Á", "Á", 5},                                   // capitals are not in the table
    };
    for (const Case& c : cases) {
        const Syllable s = MandarinPinyinNormalizer::normalize(c.input);
        // Both flags of every normalized syllable are expected to be false.
        EXPECT_EQ(s, (Syllable{c.base, c.tone, false, false})) << c.input;
    }
}

// parseDigitForm lowercases and folds ü, precomposed or combining, to v. The last character must
// be a digit from 1 to 5, and it must follow a non-empty spelling.
TEST(MandarinPinyinNormalizerTest, DigitForm) {
    struct Case { const char* input; const char* base; int tone; };
    const Case good[] = {{"zi4", "zi", 4}, {"ZI4", "zi", 4}, {"lü3", "lv", 3},       {"lv3", "lv", 3},
                         {"ma5", "ma", 5}, {"Lü2", "lv", 2}, {"lu\u03082", "lv", 2}};
    for (const Case& c : good)
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(c.input), (Syllable{c.base, c.tone, false, false}))
            << c.input;
    // Refused inputs: tones 0 and 6, no digit, a digit alone, empty text, an inner space, a tone
    // mark plus a digit, a byte outside UTF-8, and a Han character.
    for (const char* bad : {"zi0", "zi6", "zi", "4", "", "zi 4", "zī4", "z\xFFi4", "中4"})
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(bad), std::nullopt) << bad;
}

// encode appends the tone digit only for tones 1 to 5. It returns nullopt when the spelling does
// not split into a known initial and final, so "lue" fails where "lve" succeeds.
TEST(MandarinBopomofoMapTest, Encode) {
    struct Case { const char* spelling; int tone; bool erhua; std::optional<std::string> expected; };
    const Case cases[] = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"},  {"si", 1, false, "ㄙㄭ1"},
        {"ni", 3, false, "ㄋㄧ3"},   {"ju", 4, false, "ㄐㄩ4"},   {"lv", 4, false, "ㄌㄩ4"},
        {"gui", 4, false, "ㄍ为4"},  {"you", 3, false, "又3"},    {"yu", 2, false, "ㄩ2"},
        {"er", 2, false, "ㄦ2"},     {"hua", 1, true, "ㄏ穵ㄦ1"}, {"de", 5, false, "ㄉㄜ5"},
        {"jue", 2, false, "ㄐ月2"},  {"xuan", 3, false, "ㄒ元3"}, {"qun", 2, false, "ㄑ云2"},
        {"lun", 2, false, "ㄌ文2"},  {"liu", 2, false, "ㄌ又2"},  {"ri", 4, false, "ㄖ十4"},
        {"ci", 2, false, "ㄘㄭ2"},   {"a", 1, false, "ㄚ1"},
        {"ng", 2, false, std::nullopt},  // initial n, and g is not a final
        {"m", 2, false, "ㄇ2"},          // an initial alone
        {"ma", 0, false, "ㄇㄚ"},        // a tone outside 1 to 5 adds no digit
        {"ma", 6, false, "ㄇㄚ"},
        {"yo", 1, false, std::nullopt},
        {"lue", 4, false, std::nullopt},
        {"lve", 4, false, "ㄌ月4"},
        {"", 1, false, std::nullopt},
        {"", 1, true, std::nullopt},
        {"ma\xFF", 1, false, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.spelling, c.tone, c.erhua), c.expected)
            << c.spelling << " " << c.tone;
}

TEST(MandarinBopomofoMapTest, Tables) {
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().at("er"), "ㄦ");
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    for (char32_t c : {U'—', U'…', U'“', U'”', U'"', U' ', U'?'})
        EXPECT_TRUE(MandarinBopomofoMap::allowedPunctuation().contains(c));
    // The fullwidth comma, the ideographic full stop, the hyphen and the newline all fall outside
    // the 15 allowed characters.
    for (char32_t c : {U'，', U'。', U'-', U'\n'}) EXPECT_FALSE(MandarinBopomofoMap::allowedPunctuation().contains(c));
    // Every syllable the y/w table rewrites encodes.
    for (const char* s : {"yi", "ya", "ye", "yao", "you", "yan", "yin", "yang", "ying", "yong", "wu", "wa", "wo",
                          "wai", "wei", "wan", "wen", "wang", "weng", "yu", "yue", "yuan", "yun"})
        EXPECT_TRUE(MandarinBopomofoMap::encode(s, 1, false).has_value()) << s;
}
