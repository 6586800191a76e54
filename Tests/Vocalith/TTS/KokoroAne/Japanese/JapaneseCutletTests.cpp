/*
 * Checks JapaneseCutlet, which turns Japanese text into phonemes: kana become romaji whose sounds
 * depend on their neighbours, text is normalised (digits read as kana, half-width and
 * compatibility forms folded), and whole sentences go through a JapaneseTokenizer built from a
 * test dictionary written to a temporary folder. The fixture writes that dictionary before
 * building the tokenizer, and the tests pass an optional word list that joins neighbouring words
 * into one.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseCutlet.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/JapaneseTestDictionary.hpp"

using namespace vocalith;

namespace {

// Members are destroyed in reverse order, so tokenizer_ goes before the folder holding its
// dictionary files.
class JapaneseCutletTest : public ::testing::Test {
protected:
    void SetUp() override {
        japanese_test::writeFrontEndDictionary(dir_.path());
        tokenizer_ = std::make_unique<JapaneseTokenizer>(std::make_shared<JapaneseMecabDictionary>(dir_.path()));
    }

    std::string phonemize(const std::string& text, const std::unordered_set<std::string>& words = {}) const {
        return JapaneseCutlet::phonemize(text, *tokenizer_, words);
    }

    quillet::test::TempDir dir_{"japanese-cutlet"};
    std::unique_ptr<JapaneseTokenizer> tokenizer_;
};

}  // namespace

TEST(JapaneseCutletKanaTest, KanaWithTheirNeighbours) {
    struct Case { const char* hira; const char* phonemes; };
    // ん takes the place of the next sound (m before p, ŋ before k, ɲ before n, n before t, ɴ at
    // the end or before a vowel); っ becomes ʔ; small kana with nothing to attach to say nothing; ゝ
    // and 々 repeat the kana before them and say nothing when first; う after お-sounds stays ɯ while
    // ー lengthens.
    const Case cases[] = {
        {"さんぽ", "sampo"},       {"かんこく", "kaŋkokɯ"}, {"ほん", "hoɴ"},        {"きんえん", "kʲiɴeɴ"},
        {"かんに", "kaɲɲi"},       {"ほんと", "honto"},     {"きょう", "kʲoɯ"},      {"きょー", "kʲoː"},
        {"がっこー", "ɡaʔkoː"},    {"りぇ", "ɾʲe"},         {"ぁ", ""},              {"っゃ", ""},
        {"いすゞ", "isɨzɨ"},       {"こゝ", "koko"},        {"々", ""},              {"ゝ", ""},
        {"ふぁいと", "ɸaito"},     {"ゔぁ", "va"},          {"ヷ", "va"},            {"ぱ", "pa"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JapaneseCutlet::romajiWord({"かな", c.hira, JapaneseCutlet::hiraganaClass}), c.phonemes) << c.hira;
    }
    // Symbols map mark by mark; ASCII passes unchanged; other classes say nothing.
    EXPECT_EQ(JapaneseCutlet::romajiWord({"「！」", "", JapaneseCutlet::symbolClass}), "“!”");
    // Class 5 text passes through unchanged, while a kanji of class 2 says nothing.
    EXPECT_EQ(JapaneseCutlet::romajiWord({"OK", "", 5}), "OK");
    EXPECT_EQ(JapaneseCutlet::romajiWord({"鬱", "鬱", 2}), "");
    // Only the kana with a hiragana counterpart change: ヷ, ヽ, the kanji and ASCII are left as they
    // are.
    EXPECT_EQ(JapaneseCutlet::katakanaToHiragana("キョーヴヷヽ漢a"), "きょーゔヷヽ漢a");
}

TEST(JapaneseCutletKanaTest, TextSteps) {
    // A range 〜 between numbers is read as から, with spaces around the numbers read out.
    EXPECT_EQ(JapaneseCutlet::normalize("3〜5"), " さんから ご");
    EXPECT_EQ(JapaneseCutlet::normalize("ㇰ１２ｱ"), "ク じゅうにア");
    // Half-width katakana and their voicing mark fold into one full-width character; the wave dash
    // after ー becomes 〜, while the one after 5 and the full-width digit stay.
    EXPECT_EQ(JapaneseCutlet::foldingHalfWidthForms("ｶﾞｯｺｰ～5～a１"), "ガッコー〜5～a１");
    EXPECT_TRUE(JapaneseCutlet::isDecimalDigit("５"));
    EXPECT_FALSE(JapaneseCutlet::isDecimalDigit("五"));
    // Exactly one character is tested, so a two-digit string is false.
    EXPECT_FALSE(JapaneseCutlet::isDecimalDigit("12"));
    EXPECT_EQ(JapaneseCutlet::addDakuten("は"), "ば");
    EXPECT_EQ(JapaneseCutlet::addDakuten("あ"), std::nullopt);

    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"aʔ ta", "aʔta"}, {"a ʔa", "aʔa"}, {". ʔa", ". ʔa"}, {" ʔa", " ʔa"},
        {"aʔ \"x\"", "aʔ \"x\""}, {"aʔ “x", "aʔ “x"}, {"a b", "a b"},
    };
    for (const Case& c : cases) EXPECT_EQ(JapaneseCutlet::removingSpacesAroundGlottalStop(c.text), c.expected) << c.text;
}

TEST_F(JapaneseCutletTest, Sentences) {
    struct Case { const char* text; const char* phonemes; };
    const Case cases[] = {
        {"", ""},
        {"さんぽ", "sampo"},
        {"12345", "iʨimaɲɲiseɴsambʲakɯjoɲʥɨɯɡo"},
        {"学校", "ɡaʔkoː"},
        {"今日は猫。", "kʲoː βa neko."},
        {"（ねこ）", "«neko»"},
        {"「猫」は猫。", "“neko” βa neko."},
        {"OK", "OK"},
        {"猫鬱猫", "neko neko"},            // the unknown kanji is not spoken, and leaves no double space
        {"  猫  猫  ", "neko neko"},
        {"本", "hoɴ"},                       // no pron: the kana reading
        {"がっ た", "ɡaʔta"},
    };
    for (const Case& c : cases) EXPECT_EQ(phonemize(c.text), c.phonemes) << c.text;
}

TEST_F(JapaneseCutletTest, UnreadableWordsAreReportedNotLostSilently) {
    // Standard error (descriptor 2) is captured so the warnings can be counted.
    quillet::test::CaptureFd capture(2);
    EXPECT_EQ(phonemize("猫鬱鬱猫αβ"), "neko neko");
    // However many words a text loses, it costs one line: a hostile text must not flood the log.
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "猫鬱";
    // 5000 words "neko" of 4 bytes each with a space between them: 5000 × 5 − 1 = 24999 bytes.
    EXPECT_EQ(phonemize(many).size(), 5000 * 5 - 1);
    const std::string log = capture.finish();
    EXPECT_NE(log.find("[Vocalith.JapaneseCutlet] Japanese G2P has no reading for 3 unknown words (classes 2, 8); "
                       "they are not spoken\n"),
              std::string::npos) << log;
    EXPECT_NE(log.find("Japanese G2P has no reading for 5000 unknown words (classes 2); they are not spoken"),
              std::string::npos) << log.substr(0, 2000);
    // One line per phonemize call, whatever the number of lost words.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log.substr(0, 2000);
    EXPECT_EQ(log.find("鬱"), std::string::npos) << "the text itself stays out of the log";
}

TEST_F(JapaneseCutletTest, WordListJoinsCompounds) {
    EXPECT_EQ(phonemize("東京都"), "toːkʲoː to");
    EXPECT_EQ(phonemize("東京都", {"東京都"}), "toːkʲoːto");
    // Words of different classes never join, whatever the list says.
    EXPECT_EQ(phonemize("猫OK", {"猫OK"}), "neko OK");
    // A long run of one class stays linear however long the listed entries may be.
    std::string cats;
    for (int i = 0; i < 50000; ++i) cats += "猫";
    const std::string phonemes = phonemize(cats, {"猫猫猫", std::string(300, 'x')});
    // 16666 listed triples, then two single words.
    EXPECT_EQ(phonemes.size(), 16666 * 12 + 2 * 4 + 16667);
}
