/*
 * Checks MandarinCustomLexicon: parsing word-per-line text into pinyin or @-prefixed bopomofo
 * tokens, the wording of each error, longest-match lookup over a character array, merging, file
 * loading, and lookup cost with a very long key. errorOf checks the error kind and the shared
 * prefix, then compares only the rest, so messages can be matched exactly case by case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

using namespace vocalith;
using Lexicon = MandarinCustomLexicon;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Token = Lexicon::Token;

namespace {

// The error text after the engine's prefix, or "(no error)".
std::string errorOf(const std::function<void()>& build) {
    try {
        build();
    } catch (const KokoroAneError& error) {
        // A failure of any other kind is counted as a test failure here, but its description is
        // still returned.
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::inputProcessingFailed);
        const std::string prefix = "KokoroAne input processing failed: MandarinCustomLexicon: ";
        EXPECT_TRUE(error.description().starts_with(prefix)) << error.description();
        return error.description().substr(prefix.size());
    }
    return "(no error)";
}

}  // namespace

TEST(MandarinCustomLexiconTest, ParsesWordsTokensAndComments) {
    // Leading blanks before '#' still mark a comment, tokens may be split by runs of spaces and
    // tabs, and "NÜ3" is folded to lower case with ü written as v.
    const Lexicon lexicon = Lexicon::parse(
        "# place names\n银行 yin2 hang2\n  \t# indented comment\n\n"
        "重庆 \t @ㄔㄨㄥ2\t\tqing4  \n女 NÜ3");
    EXPECT_EQ(lexicon.count(), 3u);
    // The count is in characters, not bytes: 银行 is 2 although it takes 6 bytes in UTF-8.
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
    EXPECT_EQ(lexicon.entries().at("银行"), (std::vector<Token>{Syllable{"yin", 2}, Syllable{"hang", 2}}));
    EXPECT_EQ(lexicon.entries().at("重庆"),
              (std::vector<Token>{Lexicon::Bopomofo{"ㄔㄨㄥ2"}, Syllable{"qing", 4}}));
    EXPECT_EQ(lexicon.entries().at("女"), (std::vector<Token>{Syllable{"nv", 3}}));

    for (const char* text : {"", "# only a comment\n\n   \n", "\n"}) {
        const Lexicon none = Lexicon::parse(text);
        EXPECT_TRUE(none.isEmpty());
        EXPECT_EQ(none.maxKeyCharCount(), 0);
        // Text with no entries compares equal to Lexicon::empty(), with a maximum key length of 0.
        EXPECT_EQ(none, Lexicon::empty());
    }
}

TEST(MandarinCustomLexiconTest, WindowsLineEndsReadAsLines) {
    // With CRLF read as one line, a leading comment would hide every entry and still load.
    const Lexicon commented = Lexicon::parse("# mine\r\n银行 yin2 hang2\r\n重庆 chong2 qing4\r\n");
    EXPECT_EQ(commented.count(), 2u);
    EXPECT_EQ(commented.entries().at("重庆"),
              (std::vector<Token>{Syllable{"chong", 2}, Syllable{"qing", 4}}));
    EXPECT_EQ(errorOf([] { Lexicon::parse("银行 yin2\r\n重庆\r\n"); }), "line 2 has no tokens: '重庆'");
}

TEST(MandarinCustomLexiconTest, LineErrors) {
    const std::pair<const char*, const char*> cases[] = {
        {"# c\n\n银行\n", "line 3 has no tokens: '银行'"},
        {"# c\n银行 yin2\n\n\n银行 yin2 hang2\n", "duplicate word '银行' on line 5"},
        {"银行 yin2 # hang2", "'银行' has invalid pinyin token '#' (expected base+tone-digit, e.g. 'zi4')"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(errorOf([&] { Lexicon::parse(text); }), expected) << text;
}

TEST(MandarinCustomLexiconTest, Tokens) {
    // A pinyin token is a base plus one tone digit. Tone marks, a tone of 6, trailing text and
    // bases the bopomofo map cannot encode are all refused. After '@', text is taken as written,
    // digits and punctuation included, but a Latin 'a' is refused as outside the vocab.
    const std::pair<const char*, std::variant<Token, const char*>> cases[] = {
        {"zi4", Token{Syllable{"zi", 4}}},
        {"ZI4", Token{Syllable{"zi", 4}}},
        {"lü3", Token{Syllable{"lv", 3}}},
        {"@ㄓ中1", Token{Lexicon::Bopomofo{"ㄓ中1"}}},
        {"@12", Token{Lexicon::Bopomofo{"12"}}},
        {"@…“,", Token{Lexicon::Bopomofo{"…“,"}}},
        {"zi", "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
        {"zi6", "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
        {"zǐ3", "'字' has invalid pinyin token 'zǐ3' (expected base+tone-digit, e.g. 'zi4')"},
        {"zi4r", "'字' has invalid pinyin token 'zi4r' (expected base+tone-digit, e.g. 'zi4')"},
        {"ng2", "'字' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
        {"@", "'字' has a bare '@' token"},
        {"@ㄓa1", "'字' bopomofo token contains char 'a' that is not in the v1.1-zh vocab"},
        {"", "'字' has an empty token"},
    };
    for (const auto& [text, expected] : cases) {
        if (const Token* token = std::get_if<Token>(&expected)) {
            // The map constructor runs the same token checks as parse, but its messages carry no
            // line numbers.
            const Lexicon lexicon(std::unordered_map<std::string, std::vector<std::string>>{{"字", {text}}});
            EXPECT_EQ(lexicon.entries().at("字"), std::vector<Token>{*token}) << text;
        } else {
            EXPECT_EQ(errorOf([&] {
                          Lexicon(std::unordered_map<std::string, std::vector<std::string>>{{"字", {text}}});
                      }),
                      std::get<const char*>(expected));
        }
    }
    using Strings = std::unordered_map<std::string, std::vector<std::string>>;
    EXPECT_EQ(errorOf([] { Lexicon(Strings{{"", {"zi4"}}}); }), "empty word");
    EXPECT_EQ(errorOf([] { Lexicon(Strings{{"字", {}}}); }), "'字' has no tokens");
}

TEST(MandarinCustomLexiconTest, LongestMatchAndMerge) {
    const Lexicon lexicon = Lexicon::parse("银 yin2\n银行 yin2 hang2\n中华人 zhong1 hua2 ren2");
    const std::vector<std::string_view> text = {"去", "银", "行", "中", "华", "人", "民"};
    // At position 1, 银行 beats 银 for length 2, and at 3, 中华人 gives 3. Position 0 (去) has no key,
    // and positions at or past the end give nullopt.
    EXPECT_EQ(lexicon.longestMatch(text, 1)->length, 2u);
    EXPECT_EQ(lexicon.longestMatch(text, 3)->length, 3u);
    EXPECT_EQ(lexicon.longestMatch(text, 0), std::nullopt);
    EXPECT_EQ(lexicon.longestMatch(text, 7), std::nullopt);
    EXPECT_EQ(lexicon.longestMatch(text, 99), std::nullopt);
    EXPECT_EQ(lexicon.longestMatch(std::vector<std::string_view>{"银"}, 0)->tokens,
              (std::vector<Token>{Syllable{"yin", 2}}));
    EXPECT_EQ(Lexicon::empty().longestMatch(text, 1), std::nullopt);

    const Lexicon other =
        Lexicon::parse("银行 @ㄧ阴2 hang2\n中华人民共和国 zhong1 hua2 ren2 min2 gong4 he2 guo2");
    // On a shared key, the argument's entry wins (银行). The count is the union, 4, and the maximum
    // length comes from the seven-character key.
    const Lexicon merged = lexicon.merged(other);
    EXPECT_EQ(merged.count(), 4u);
    EXPECT_EQ(merged.maxKeyCharCount(), 7);
    EXPECT_EQ(merged.entries().at("银行"), other.entries().at("银行"));
    EXPECT_EQ(merged.entries().at("银"), lexicon.entries().at("银"));
    EXPECT_EQ(Lexicon::empty().merged(Lexicon::empty()).maxKeyCharCount(), 0);
}

TEST(MandarinCustomLexiconTest, LoadsFiles) {
    quillet::test::TempDir dir;
    std::ofstream(dir / "mine.txt", std::ios::binary) << "银行 yin2 hang2\n";
    // The file is written in binary mode so the bytes reach the loader exactly as given.
    EXPECT_EQ(Lexicon::load(dir / "mine.txt").count(), 1u);
    std::ofstream(dir / "bad.txt", std::ios::binary) << "银行 yin2\xFF hang2\n";
    // A stray 0xFF byte is refused for the whole file, with the path in the message.
    EXPECT_EQ(errorOf([&] { Lexicon::load(dir / "bad.txt"); }),
              "file is not valid UTF-8 at " + (dir / "bad.txt").string());
    // A missing file surfaces as the filesystem error, not as a KokoroAneError.
    EXPECT_THROW(Lexicon::load(dir / "missing.txt"), std::filesystem::filesystem_error);
}

TEST(MandarinCustomLexiconTest, ALongWordDoesNotSlowEveryPosition) {
    // Every position used to gather as many characters as the longest word before looking anything
    // up: one word of 20,000 characters made a text of 40,000 take seconds. The same text against
    // an empty lexicon is the measure.
    std::string word, text;
    for (int i = 0; i < 20000; ++i) word += "国";
    for (int i = 0; i < 40000; ++i) text += "中";
    const std::vector<std::string_view> characters = TtsText::characters(text);
    // No key is made only of 中, so no position in the text matches. The 20,000-character key only
    // raises the longest key length.
    const Lexicon lexicon = Lexicon::parse(word + " guo2\n中中国 zhong1 zhong1 guo2\n");
    const auto seconds = [&](const Lexicon& used) {
        const auto start = quillet::test::threadProcessorSeconds();
        for (size_t position = 0; position < characters.size(); ++position)
            EXPECT_FALSE(used.longestMatch(characters, position));
        return quillet::test::threadProcessorSeconds() - start;
    };
    // The baseline lexicon's longest key is 2 characters, so its lookups stay short.
    const Lexicon short_ = Lexicon::parse("中国 zhong1 guo2\n");
    double plain = 1e9, withWord = 1e9;
    for (int run = 0; run < 3; ++run) {  // the best of three keeps the measure from the load
        plain = std::min(plain, seconds(short_));
        withWord = std::min(withWord, seconds(lexicon));
    }
    // The 0.05 s slack keeps very small baseline times from making the fivefold bound too tight.
    EXPECT_LT(withWord, 5 * plain + 0.05) << plain << " s, then " << withWord << " s";
    const std::vector<std::string_view> both = {"中", "中", "国", "国"};
    // The long key must not hide shorter ones: 中中国 is still found at the start of 中中国国.
    EXPECT_EQ(lexicon.longestMatch(both, 0)->length, 3u);
}
