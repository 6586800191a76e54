/*
 * Exercises the text front end of LuxTtsG2p: rawTokens splitting, then phonemize over a small
 * fixture lexicon for punctuation, clause joining, compounds, quotes, accents and digits from
 * several scripts. It also runs sentences through the bundled lexicon when present, and feeds
 * malformed or huge text that must not throw.
 */
#include <gtest/gtest.h>

#include "LuxTtsG2pFixture.hpp"

using namespace vocalith;

namespace {

// Built once and shared. "said" carries a final form and, in the sixth column, the pause form used
// by the quote case.
const LuxTtsG2p& textFixture() {
    static const luxtts_test::G2pFiles files(
        "hello\thəlˈoʊ\n"
        "world\twˈɜːld\n"
        "wow\twˈaʊ\n"
        "really\tɹˈiəli\n"
        "wait\twˈeɪt\n"
        "word\twˈɜːd\n"
        "don't\tdˈoʊnt\n"
        "o'clock\təklˈɑːk\n"
        "well\twˈɛl\n"
        "known\tnˈoʊn\n"
        "mother\tmˈʌðɚ\n"
        "in\tɪn\n"
        "law\tlˈɔː\n"
        "cafe\tkəfˈeɪ\n"
        "he\thˈiː\n"
        "said\tsˈɛd\tsˈɛdF\t\t\tsˈɛdP\n"
        "go\tɡˈoʊ\n"
        "three\tθɹˈiː\n"
        "cats\tkˈæts\n",
        luxtts_test::auxJson("{}", "{}", "{}"));
    static const LuxTtsG2p g2p = files.load();
    return g2p;
}

}  // namespace

TEST(LuxTtsG2pTextTest, RawTokens) {
    // Apostrophes stay inside a word, a digit from another script joins the ASCII digits before
    // it, and "x" and "-" come out as separate tokens.
    const auto tokens = LuxTtsG2p::rawTokens("don't  café 42\u0663x-");
    std::vector<std::string> texts;
    for (const auto& token : tokens) texts.push_back(token.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"don't", "café", "42\u0663", "x", "-"}));
    // Offset 7 is counted past "don't" and the two spaces that follow it.
    EXPECT_EQ(tokens[1].start, 7u);
    EXPECT_EQ(tokens[1].end, 11u);
    // No-break space and line separator count as whitespace, just like ASCII spaces, tabs and
    // newlines.
    EXPECT_TRUE(LuxTtsG2p::rawTokens(" \t\n\u00A0\u2028").empty());
}

TEST(LuxTtsG2pTextTest, ClausesAndPunctuation) {
    const LuxTtsG2p& g2p = textFixture();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        {"Hello. World.", "həlˈoʊ.wˈɜːld."},
        {"e.g.", "ˈiː dˈɑːt dʒˈiː."},
        {"Wow!Really", "wˈaʊ ˈɛkskləmˌeɪʃən ɹˈiəli"},
        {"wow,really", "wˈaʊ ɹˈiəli"},
        {"wow?really", "wˈaʊɹˈiəli"},
        {"wow??really", "wˈaʊ?ɹˈiəli"},
        {"Wait\u2026 word\u2014word", "wˈeɪtwˈɜːd; wˈɜːd"},
        {"Wait... word", "wˈeɪtwˈɜːd"},
        {"don't o'clock", "dˈoʊnt əklˈɑːk"},
        {"well-known mother-in-law", "wˈɛlnˈoʊn mˈʌðɚɪnlˈɔː"},
        {"well - known", "wˈɛl nˈoʊn"},
        {"hello / & * # - world", "həlˈoʊ wˈɜːld"},
        {"\u201CHello\u201D; world:", "həlˈoʊ; wˈɜːld:"},
        // A quote inside the clause lets the word before it pause.
        {"he said \"go\"", "hˈiː sˈɛdP ɡˈoʊ"},
        {"(hello)", "həlˈoʊ"},
        // Accented words stay whole and find their plain row.
        {"café", "kəfˈeɪ"},
        {"3 cats", "θɹˈiː kˈæts"},
        // Digits of other scripts are read rather than dropped.
        {"\u0663 cats", "θɹˈiː kˈæts"},
        {"\uFF13 cats", "θɹˈiː kˈæts"},
    };
    // The input text is streamed with a failure so each case can be told apart.
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text;
}

// The front end over the lexicon built from the public dictionary.
TEST(LuxTtsG2pTextTest, BundledFrontEnd) {
    const auto g2p = luxtts_test::bundledG2p();
    SKIP_WITHOUT_LEXICON(g2p);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello, world.", "həlˈoʊ, wˈɜːld."},
        // The homograph follows the expected word class.
        {"I want to read the book.", "ˈaɪ wˈɑːnt tˈuː ɹˈiːd ðə bˈʊk."},
        {"They have read it.", "ðˈeɪ hˈæv ɹˈɛd ˈɪt."},
        {"It costs $3.50, about 2/3 of 1,200.",
         "ˈɪt kˈɑːsts θɹˈiː dˈɑːlɚz, fˈɪfti sˈɛnts, əbˈaʊt tˈuː θˈɜːdz ˈʌv wˈʌn θˈaʊzənd, tˈuː hˈʌndɹəd."},
        {"it's 3.14 miles", "ˈɪts θɹˈiː pˈɔɪnt wˈʌn fˈɔːɹ mˈaɪlz"},
        {"NATO", "nˈeɪtoʊ"},
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"The café", "ðə kəfˈeɪ"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p->phonemize(text), expected) << text;
}

// Hostile text: phonemize never throws, keeps what it can read and ends in time.
TEST(LuxTtsG2pTextTest, HostileText) {
    // The first cases check what survives; the later ones check only that phonemize returns
    // without throwing.
    const LuxTtsG2p& g2p = textFixture();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xff\xfe hello \xe2\x82 world \xed\xa0\x80", "həlˈoʊ wˈɜːld"},
        {"\xF0\x9F\x98\x80 hello \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 "
         "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8",
         "həlˈoʊ"},
        {std::string("hello\0world", 11), "həlˈoʊ wˈɜːld"},
        {std::string(20000, '(') + "hello" + std::string(20000, ')'), "həlˈoʊ"},
    };
    // Only the first 30 characters are printed, because some inputs are tens of thousands long.
    for (const auto& [text, expected] : cases) EXPECT_EQ(g2p.phonemize(text), expected) << text.substr(0, 30);
    std::string combining = "e";
    // 5000 combining acute accents stacked on one letter.
    for (int i = 0; i < 5000; ++i) combining += "\u0301";
    std::string mixedCase;
    for (int i = 0; i < 5000; ++i) mixedCase += "aB";
    std::string words;
    for (int i = 0; i < 5000; ++i) words += "hello, world! ";
    // Runs of 100000 digits, 50000 letters and 50000 hyphens are run to completion; their output
    // is not checked.
    for (const std::string& text : {combining, mixedCase, words, std::string(100000, '7') + "%",
                                    std::string(50000, 'Q'), std::string(50000, '-')})
        EXPECT_NO_THROW(g2p.phonemize(text));
}
