/*
 * Tests the Mandarin tone rules. MandarinToneSandhi::apply runs on bare syllables, and
 * MandarinToneSandhiPOS::apply runs with word ranges and part-of-speech tags. The erhua helpers
 * decide whether 儿 is a suffix and fold marked suffixes into the syllable before them. Cases are
 * written as digit-form pinyin, parsed by read and printed back by tones for comparison.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinErhua.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

using namespace vocalith;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Words = std::vector<MandarinToneSandhiPOS::WordRange>;

namespace {

// "bu4 pa4" into syllables.
std::vector<Syllable> read(const std::string& text) {
    std::vector<Syllable> out;
    std::istringstream in(text);
    // Every word must be valid digit form, because the parse result is dereferenced without a
    // check.
    for (std::string word; in >> word;) out.push_back(*MandarinPinyinNormalizer::parseDigitForm(word));
    return out;
}

std::string tones(const std::vector<Syllable>& syllables) {
    std::string out;
    // Joins each base and tone with single spaces, so {bu,2},{pa,4} prints "bu2 pa4" and no
    // syllables print "".
    for (const Syllable& s : syllables) out += (out.empty() ? "" : " ") + s.base + std::to_string(s.tone);
    return out;
}

}  // namespace

// These cases fix the following rules. bu4 before a fourth tone becomes bu2. yi1 becomes yi4
// before tones 1 to 3 and yi2 before tone 4, but stays yi1 before a neutral 5. In a run of third
// tones, all but the last become 2. Each pair is judged on the tones before any change: in "yi1
// bu4 yao4", yi sees bu4 and turns to 2, then bu turns to 2 before yao4.
TEST(MandarinToneSandhiTest, BuYiAndThirdTones) {
    const std::pair<const char*, const char*> cases[] = {
        {"bu4 pa4", "bu2 pa4"},
        {"bu4 hao3", "bu4 hao3"},
        {"yi1 tian1", "yi4 tian1"},
        {"yi1 nian2", "yi4 nian2"},
        {"yi1 qi3", "yi4 qi3"},
        {"yi1 ge4", "yi2 ge4"},
        {"yi1 ge5", "yi1 ge5"},
        {"ni3 hao3", "ni2 hao3"},
        {"wo3 ye3 hao3", "wo2 ye2 hao3"},
        {"ni3 hao3 ma1 hen3 hao3", "ni2 hao3 ma1 hen2 hao3"},  // another tone breaks the run
        {"bu4 yi1 ding4", "bu4 yi2 ding4"},                     // tones as they stand at each pair
        {"yi1 bu4 yao4", "yi2 bu2 yao4"},                       // yi sees bu's tone before bu changes
        {"hao3", "hao3"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        auto syllables = read(input);
        MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(tones(syllables), expected) << input;
    }
}

// Words are half-open syllable ranges, each with one tag. In "wo3 xiang3 mai3" the word [1,3) is
// handled first and turns xiang to 2; after that, wo no longer stands before a third tone and
// keeps 3. A verb–bu–verb pattern keeps bu4, and a one-syllable m word keeps yi1.
TEST(MandarinToneSandhiTest, WordAwareRules) {
    struct Case { const char* input; Words words; std::vector<std::string> tags; const char* expected; };
    const Case cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},  // A不A
        {"bu4 pa4", {{0, 2}}, {"v"}, "bu2 pa4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},                      // a lone numeral
        {"yi1 tian1", {{0, 2}}, {"m"}, "yi4 tian1"},                               // not alone in its word
        {"yi1 tian1", {}, {}, "yi4 tian1"},                                        // in no word
        {"lao3 shu3", {{0, 1}, {1, 2}}, {"n", "n"}, "lao2 shu3"},                  // across words
        {"wo3 xiang3 mai3", {{0, 1}, {1, 3}}, {"r", "v"}, "wo3 xiang2 mai3"},      // the word first
        {"ni3 hao3", {{0, 1}, {5, 9}, {1, 2}}, {"r", "x", "a"}, "ni3 hao3"},       // an empty word parts them
        {"ni3 hao3", {{1, 0}, {0, 99}}, {"x", "x"}, "ni2 hao3"},                   // ranges clipped
        {"hao3", {{0, 1}}, {"a"}, "hao3"},
    };
    for (const Case& c : cases) {
        auto syllables = read(c.input);
        MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(tones(syllables), c.expected) << c.input;
    }
}

// A tag count that differs from the word count throws invalid_argument and leaves the syllables as
// they were.
TEST(MandarinToneSandhiTest, TagsMustMatchWords) {
    auto syllables = read("ni3 hao3");
    const auto before = syllables;
    EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, {{0, 1}, {1, 2}}, {"r"}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(syllables, {}, {"r"}), std::invalid_argument);
    EXPECT_EQ(syllables, before);
}

// The same 儿 is a suffix after 小院 or 玩 but not after 婴, 一 or no preceding text. The traditional 兒
// in 玩兒 counts the same as 儿.
TEST(MandarinErhuaTest, IsSuffix) {
    struct Case { const char* word; const char* preceding; bool expected; };
    const Case cases[] = {
        {"花儿", "", false},      {"小院儿", "", true},     {"玩儿", "", true},   {"儿", "婴", false},
        {"儿", "", false},        {"儿", "我们婴", false},  {"儿", "一", false},  {"儿", "小院", true},
        {"婴幼儿", "", false},    {"好婴儿", "", false},    {"花兒", "", false},  {"玩兒", "", true},
        {"儿", "玩", true},       {"儿子", "", false},      {"", "花", false},    {"孙儿", "侄", false},
    };
    for (const Case& c : cases) EXPECT_EQ(MandarinErhua::isSuffix(c.word, c.preceding), c.expected) << c.word << " after " << c.preceding;
}

// Only a syllable whose fourth field is set merges, into the syllable before it, which then gains
// erhua. In mixed, wan plus a suffix merge, and so do hua plus a suffix. The next suffix follows
// the already merged hua and stays separate, and the last suffix follows the empty base and stays
// too.
TEST(MandarinErhuaTest, Merge) {
    auto suffix = [](int tone) { return Syllable{"er", tone, false, true}; };
    std::vector<Syllable> flower = {{"hua", 1}, suffix(2)};
    MandarinErhua::merge(flower);
    EXPECT_EQ(flower, (std::vector<Syllable>{{"hua", 1, true, false}}));

    std::vector<Syllable> doubled = {suffix(2), suffix(2)};
    MandarinErhua::merge(doubled);
    EXPECT_EQ(doubled.size(), 2u);

    std::vector<Syllable> unmarked = {{"hua", 1}, {"er", 2}};
    MandarinErhua::merge(unmarked);
    EXPECT_EQ(unmarked.size(), 2u);

    std::vector<Syllable> mixed = {{"wan", 2}, suffix(5), {"hua", 1}, suffix(2), suffix(2), {"", 1}, suffix(3)};
    MandarinErhua::merge(mixed);
    EXPECT_EQ(mixed, (std::vector<Syllable>{{"wan", 2, true, false}, {"hua", 1, true, false}, suffix(2), {"", 1}, suffix(3)}));

    // A long run stays linear.
    std::vector<Syllable> many;
    // The 400000 syllables halve to 200000, and the last syllable carries erhua.
    for (int i = 0; i < 200000; ++i) {
        many.push_back({"hua", 1});
        many.push_back(suffix(2));
    }
    MandarinErhua::merge(many);
    EXPECT_EQ(many.size(), 200000u);
    EXPECT_TRUE(many.back().erhua);
}
