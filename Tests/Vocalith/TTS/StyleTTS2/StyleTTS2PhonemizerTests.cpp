/*
 * Checks StyleTTS2Phonemizer's word splitting, key normalisation and shorthand expansion. It then
 * checks the order in which a word is resolved: lexicon first, letter names for all-caps words,
 * then the G2P fallback. It also covers unresolved words, input where nothing resolves, and
 * malformed text. FakeG2P records every word passed to it, so tests can show exactly which words
 * reached the fallback.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

namespace vocalith {
namespace {

using Table = StyleTTS2Phonemizer::Table;

// A G2P stand-in: known words give their tokens, "boom" throws, anything else gives nothing. Every word
// asked for is recorded.
struct FakeG2P {
    // Shared, so the copies of the function held inside the phonemizer record into the same list
    // the test reads.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    StyleTTS2Phonemizer::WordFallback function() const {
        auto words = asked;
        return [words](const std::string& word) -> std::optional<std::vector<std::string>> {
            words->push_back(word);
            if (word == "boom") throw std::runtime_error("model broke");
            if (word == "NASDAQ") return std::vector<std::string>{"n", "\u00E6", "z", "d", "\u00E6", "k"};
            if (word == "Nasa" || word == "AI") return std::vector<std::string>{"n", "A", "s", "\u0259"};
            if (word == "^") return std::vector<std::string>{"\u0259", "n", "d"};
            return std::nullopt;
        };
    }
};

Table lexicon() {
    // Keys are already normalised: "wellknown" is what "well-known" becomes. "great" and "don't"
    // use shorthand capitals that expand on output.
    return {{"hello", {"h", "\u0259", "l", "O"}}, {"world", {"w", "\u025C", "\u0279", "l", "d"}},
            {"us", {"\u028C", "s"}},             {"great", {"g", "\u0279", "A", "t"}},
            {"wellknown", {"w", "\u025B", "l"}}, {"don't", {"d", "O", "n", "t"}}};
}

Table letters() {
    // Letter names only for U, S, N, A and I, so NASDAQ, with D and Q absent, goes to the fallback
    // below.
    return {{"U", {"j", "u"}}, {"S", {"\u025B", "s"}}, {"N", {"\u025B", "n"}}, {"A", {"A"}}, {"I", {"I"}}};
}

TEST(StyleTTS2PhonemizerTest, SplitsWordsAndNormalisesKeys) {
    // Punctuation becomes its own token, while apostrophes and hyphens stay inside a word.
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("Hello, world!"), (std::vector<std::string>{"Hello", ",", "world", "!"}));
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords(" don't  well-known&x "),
              (std::vector<std::string>{"don't", "well-known", "&", "x"}));
    // Lowercases, drops hyphens and strips the trailing period, but keeps the apostrophe.
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Well-Known"), "wellknown");
    EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't."), "don't");
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWx"), "e\u026Ao\u028Aa\u026A\u0254\u026Aa\u028Ax");
}

TEST(StyleTTS2PhonemizerTest, LexiconLetterNamesAndFallbackInOrder) {
    FakeG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lexicon(), letters(), g2p.function());

    // Words are joined by single spaces, with punctuation set off as its own space-separated
    // token.
    EXPECT_EQ(phonemizer.phonemize("Hello, world!"), "h\u0259lo\u028A , w\u025C\u0279ld !");
    EXPECT_EQ(phonemizer.phonemize("great"), "g\u0279e\u026At");  // shorthand A expanded
    EXPECT_EQ(phonemizer.phonemize("well-known"), "w\u025Bl");
    EXPECT_EQ(phonemizer.phonemize("US"), "ju \u025Bs");  // letter names, not the lexicon's "us"
    EXPECT_EQ(phonemizer.phonemize("us"), "\u028Cs");
    // Spelled letter by letter: N gives ɛn, A gives A, which expands to eɪ, and S gives ɛs, one
    // group per letter.
    EXPECT_EQ(phonemizer.phonemize("NASA"), "\u025Bn e\u026A \u025Bs e\u026A");
    EXPECT_TRUE(g2p.asked->empty());

    // NASDAQ lacks letter names for D and Q, and "Nasa" is neither all caps nor in the lexicon, so
    // both go to G2P; the A in Nasa's answer still expands to eɪ.
    EXPECT_EQ(phonemizer.phonemize("NASDAQ Nasa"), "n\u00E6zd\u00E6k ne\u026As\u0259");
    EXPECT_EQ(phonemizer.phonemize("hello ^ world"), "h\u0259lo\u028A \u0259nd w\u025C\u0279ld");
    // Only the three unresolved words were asked for, in text order.
    EXPECT_EQ(*g2p.asked, (std::vector<std::string>{"NASDAQ", "Nasa", "^"}));

    // Blank text: nothing is asked of anyone.
    g2p.asked->clear();
    EXPECT_EQ(phonemizer.phonemize(" \n\t "), "");
    EXPECT_TRUE(g2p.asked->empty());
}

TEST(StyleTTS2PhonemizerTest, UnresolvedWordsPassAsLettersAndNothingResolvedFails) {
    FakeG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lexicon(), letters(), g2p.function());
    // A throwing model and a declining one both leave the word as it was written.
    EXPECT_EQ(phonemizer.phonemize("hello boom zzz"), "h\u0259lo\u028A boom zzz");

    // Every word is unknown or throws, so nothing resolves; the message quotes only the first 40
    // of the input's 44 characters.
    const std::string input = "qqq rrr sss ttt uuu vvv www xxx yyy zzz boom";
    try {
        phonemizer.phonemize(input);
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed);
        EXPECT_EQ(std::string(error.what()), "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='" +
                                                 input.substr(0, 40) + "')");
    }
}

TEST(StyleTTS2PhonemizerTest, GraphemeOnlyPhonemizerSendsInitialismsToTheModel) {
    FakeG2P g2p;
    const StyleTTS2Phonemizer phonemizer({}, {}, g2p.function());
    // With empty tables the initialism goes straight to G2P, and the trailing period stays as its
    // own token.
    EXPECT_EQ(phonemizer.phonemize("AI."), "ne\u026As\u0259 .");
    EXPECT_EQ(*g2p.asked, (std::vector<std::string>{"AI"}));
    // The ids carry the leading pad.
    EXPECT_EQ(phonemizer.encode("AI").front(), 0);
}

}  // namespace
}  // namespace vocalith

namespace vocalith {
namespace {

TEST(StyleTTS2PhonemizerTest, HostileTextIsPhonemizedOrRefusedCleanly) {
    FakeG2P g2p;
    const StyleTTS2Phonemizer phonemizer(lexicon(), letters(), g2p.function());
    std::string longText;
    // 20000 copies of "hello, " make a 140000-byte text.
    for (int i = 0; i < 20000; ++i) longText += "hello, ";
    const std::string texts[] = {
        "\xff\xfe hello \xc3",                    // invalid UTF-8 around a word
        "\xc3\x28 \xe2\x82 \xf0\x9f\x98",         // nothing but broken sequences
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD hello",  // emoji with a skin-tone modifier
        "he\u0301llo\u0301\u0301\u0301 world",      // combining marks on letters
        "\u0301\u0327 hello",                       // combining marks with nothing to combine with
        "?!\u2026 \u00BF \u00AB\u00BB",             // only kept punctuation
        std::string("hello\0world", 11),           // an embedded NUL
        std::string(5000, 'q'),                    // one word far longer than any chunk
        std::string(400, '9') + " $" + std::string(30, '9') + ".99 1/0 -0.0e-999 12:99 1st 2nd 3rd 10000000000th",
        longText,
    };
    // Each text must either phonemize and encode to ids that start with the pad 0 and stay below
    // 177, or fail with phonemizationFailed; any other exception is recorded as a failure.
    for (const std::string& text : texts) {
        try {
            const std::string phonemes = phonemizer.phonemize(text);
            const auto ids = phonemizer.encode(text);
            EXPECT_FALSE(ids.empty());
            EXPECT_EQ(ids.front(), 0);
            for (int32_t id : ids) EXPECT_TRUE(id >= 0 && id < 177) << id;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::phonemizationFailed) << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected error for a text of " << text.size() << " bytes: " << error.what();
        }
    }
}

}  // namespace
}  // namespace vocalith
