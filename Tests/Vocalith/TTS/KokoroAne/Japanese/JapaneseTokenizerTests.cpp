#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseTokenizer.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/MecabDictionaryWriter.hpp"

using namespace vocalith;
using namespace japanese_test;
using Token = JapaneseTokenizer::Word;

namespace {

enum Category : uint32_t { defaultClass = 0, space = 1, katakana = 2, kanji = 3 };

class JapaneseTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir_ / "sys.dic", lexiconBytes({{"日本", 1, 1, 10, "日本,ニホン,にほん"},
                                                   {"日本", 1, 1, 10, "日本,ニッポン,にっぽん"},  // a tie
                                                   {"日", 1, 1, 20, "日,ニチ,にち"},
                                                   {"本", 1, 1, 20, "本,ホン,ほん"}},
                                                  3, 3));
        // SPACE has no unknown-word entries on purpose.
        writeBytes(dir_ / "unk.dic", lexiconBytes({{"DEFAULT", 2, 2, 1000, "名詞,X,Y"},
                                                   {"KATAKANA", 2, 2, 500, "名詞,カ,か"},
                                                   {"KANJI", 2, 2, 800, "k,p,q"}},
                                                  3, 3));
        writeBytes(dir_ / "char.bin",
                   charBytes({"DEFAULT", "SPACE", "KATAKANA", "KANJI"},
                             {{U'ア', charInfoWord(katakana, 0, true)}, {U'イ', charInfoWord(katakana, 0, true)},
                              {U'ウ', charInfoWord(katakana, 2, true)},
                              {U'日', charInfoWord(kanji)}, {U'本', charInfoWord(kanji)}, {U'漢', charInfoWord(kanji)},
                              {U'x', charInfoWord(9)}, {U'z', charInfoWord(space)}},
                             charInfoWord(defaultClass, 0, true)));
        writeBytes(dir_ / "matrix.bin", matrixBytes(3, 3, [](int r, int l) { return int16_t(r == 2 && l == 2 ? 50 : 0); }));
        tokenizer_ = std::make_unique<JapaneseTokenizer>(std::make_shared<JapaneseMecabDictionary>(dir_.path()));
    }

    std::vector<std::string> surfaces(const std::string& text) const {
        std::vector<std::string> result;
        for (const auto& word : tokenizer_->tokenize(text)) result.push_back(word.surface);
        return result;
    }

    quillet::test::TempDir dir_{"japanese-tokenizer"};
    std::unique_ptr<JapaneseTokenizer> tokenizer_;
};

using Surfaces = std::vector<std::string>;

}  // namespace

TEST_F(JapaneseTokenizerTest, KnownAndUnknownWords) {
    // Of two equal paths, the token added first wins.
    EXPECT_EQ(tokenizer_->tokenize("日本"), (std::vector<Token>{{"日本", "ニホン", "にほん", kanji, false}}));
    // Unknown words carry no readings even though their feature text has fields; a category beyond the
    // names looks up the class DEFAULT.
    EXPECT_EQ(tokenizer_->tokenize("漢アイx"), (std::vector<Token>{{"漢", "", "", kanji, true},
                                                                 {"アイ", "", "", katakana, true},
                                                                 {"x", "", "", 9, true}}));
    // A byte that is not UTF-8 reads as U+FFFD of the default class and is kept as a word.
    EXPECT_EQ(surfaces("\xff\xfe日本"), (Surfaces{"\uFFFD\uFFFD", "日本"}));
}

TEST_F(JapaneseTokenizerTest, WhiteSpaceIsSteppedOver) {
    EXPECT_TRUE(tokenizer_->tokenize("").empty());
    EXPECT_TRUE(tokenizer_->tokenize(" \t\u3000\n").empty());
    EXPECT_EQ(surfaces(" 日本\u3000アイ "), (Surfaces{"日本", "アイ"}));
    EXPECT_EQ(tokenizer_->tokenize("日本 アイ"), tokenizer_->tokenize("日本アイ"));
}

TEST_F(JapaneseTokenizerTest, RunsOfLikeCharacters) {
    // group with no length: the whole run is one word, up to the grouping limit. A longer run makes no
    // group from its first characters, which stand alone until the rest of the run fits the limit.
    std::string run25, run26;
    for (int i = 0; i < 25; ++i) run25 += "ア";
    run26 = run25 + "イ";
    EXPECT_EQ(surfaces(run25), Surfaces{run25});
    EXPECT_EQ(surfaces(run26), (Surfaces{"ア", run25.substr(3) + "イ"}));
    // length 2 with group: one, two and all three characters are candidates; the matrix makes unknown
    // words expensive to chain, so the whole run wins.
    EXPECT_EQ(surfaces("ウウウ"), Surfaces{"ウウウ"});
    EXPECT_EQ(surfaces("ウウウ日本"), (Surfaces{"ウウウ", "日本"}));
}

TEST_F(JapaneseTokenizerTest, NoPathGivesNothing) {
    // z's class has no unknown-word entries and no dictionary word covers it.
    EXPECT_TRUE(tokenizer_->tokenize("z").empty());
    EXPECT_TRUE(tokenizer_->tokenize("日本z").empty());
    EXPECT_TRUE(tokenizer_->tokenize("z日本").empty());
}

TEST_F(JapaneseTokenizerTest, LongHostileTextStaysLinear) {
    // A run of like characters far longer than the grouping limit, and a text of spaces between words:
    // both would be quadratic if runs or space hops were re-walked from every character.
    std::string katakana;
    for (int i = 0; i < 200000; ++i) katakana += "ア";
    EXPECT_EQ(tokenizer_->tokenize(katakana).size(), 200000u - 24);
    std::string spaced;
    for (int i = 0; i < 100000; ++i) spaced += "日本  ";
    EXPECT_EQ(tokenizer_->tokenize(spaced).size(), 100000u);
}

TEST(JapaneseTokenizerSpacesTest, ManyNodesBeforeALongRunOfSpaces) {
    // 255 tokens end after the first word; two million spaces follow. Carrying copies of them across
    // every space would take gigabytes.
    quillet::test::TempDir dir("japanese-tokenizer");
    std::vector<japanese_test::Word> words;
    for (int i = 0; i < 255; ++i) words.push_back({"日", 0, 0, static_cast<int16_t>(255 - i), "日,ニチ,にち"});
    writeBytes(dir / "sys.dic", lexiconBytes(words, 1, 1));
    writeBytes(dir / "unk.dic", lexiconBytes({{"DEFAULT", 0, 0, 0, "x"}}, 1, 1));
    writeBytes(dir / "char.bin", charBytes({"DEFAULT"}, {}, charInfoWord(0)));
    writeBytes(dir / "matrix.bin", matrixBytes(1, 1, [](int, int) { return int16_t{0}; }));
    JapaneseTokenizer tokenizer(std::make_shared<JapaneseMecabDictionary>(dir.path()));
    const auto result = tokenizer.tokenize("日" + std::string(2000000, ' ') + "日");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1].surface, "日");
}

TEST_F(JapaneseTokenizerTest, HostileTextOnManyThreadsAtOnce) {
    // Broken and unusual UTF-8 (lone continuation bytes, cut sequences, overlong forms, surrogates, values
    // past U+10FFFF, NUL, scalars past the category table), each tokenized on several threads at once
    // with the same dictionary; every thread must see what one thread alone sees.
    const std::vector<std::string> texts = {
        "\x80", "日\xE6\x97", "\xC0\xAF日本", "\xED\xA0\x80本", "\xF4\x90\x80\x80", std::string("日\0本", 7),
        "\xEF\xBF\xBF\xF0\x9F\x98\x80\xF0\xA0\x80\x8B漢", "\xF0\x9F\x98", "日本\xF0", "ア\xCC\x81イ",
        std::string(3000, '\xff'), "日本 \xE3\x80\x80 ウウウ",
    };
    std::vector<std::vector<Token>> alone;
    for (const auto& text : texts) {
        alone.push_back(tokenizer_->tokenize(text));
        std::string joined;
        for (const auto& word : alone.back()) {
            EXPECT_FALSE(word.surface.empty()) << text;
            joined += word.surface;
        }
        EXPECT_FALSE(joined.empty()) << "every character is covered: " << text;
    }
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < texts.size(); ++i) {
                    if (tokenizer_->tokenize(texts[i]) != alone[i]) ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
