/*
 * Checks word-level grapheme-to-phoneme choices against a small lexicon built in memory: plain
 * lookups, picking a row's column from the surrounding context, spelling of capitals,
 * pronunciations built for words with no row, camel-case splitting, hyphenated compounds and
 * accented spellings. Every test reads the same instance from wordFixture, so no test may depend
 * on changes made by another. The Context values that at builds carry the next word's first phone
 * and the position flags that selectWord and selectHyph use to choose a form.
 */
#include <gtest/gtest.h>

#include "LuxTtsG2pFixture.hpp"

using namespace vocalith;
using Context = LuxTtsG2p::Context;

namespace {

const LuxTtsG2p& wordFixture() {
    // Rows are tab-separated columns. "well" holds a distinct letter in each column, so an
    // expected "F", "V", "P", "S", "R" or "M" names the column that was chosen. "law" has no
    // seventh column, and that is why it falls back to its first form before ɹ. The three JSON
    // arguments give no extra entries, the past and verb forms of "read", and "nasa" as a word
    // that is not spelled out.
    static const luxtts_test::G2pFiles files(
        "cat\tkˈæt\n"
        "dog\tdˈɔːɡ\n"
        "bus\tbˈʌs\n"
        "cliff\tklˈɪf\n"
        "day\tdˈeɪ\n"
        "US\tjˈuː ˈɛs\n"
        "don't\tdˈoʊnt\n"
        "Polish\tpˈoʊlɪʃ\n"
        "polish\tpˈɑːlɪʃ\n"
        "phone\tfˈoʊn\n"
        "parser\tpˈɑːɹsɚ\n"
        "well\tM\tF\t\tV\tP\tS\tR\n"
        "the\tðə\t\tðə\tðəɹ\n"
        "it\tɪt\t\tət\tɪɾ\n"
        "one\twˈʌn\t\twən\twˈʌnV\n"
        "known\tnˈoʊn\tnˈoʊnF\n"
        "well-known\twˈɛlnˈoʊn\n"
        "mother\tmˈʌðɚ\n"
        "in\tɪn\n"
        "law\tlˈɔː\tlˈɔːF\t\tlˈɔːV\t\tlˈɔːS\n",
        luxtts_test::auxJson("{}", R"({"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"}})",
                             R"({"allcaps": ["nasa"]})"));
    // Function-local statics are built once, on the first call. files is declared first, so it is
    // destroyed after g2p.
    static const LuxTtsG2p g2p = files.load();
    return g2p;
}

// With no argument, no following phone is known. The other flags keep their defaults until a test
// sets them.
Context at(std::optional<std::string> next = std::nullopt) {
    Context context;
    context.nextFirstPhone = std::move(next);
    return context;
}

}  // namespace

TEST(LuxTtsG2pWordTest, Lookup) {
    const LuxTtsG2p& g2p = wordFixture();
    // A typographic apostrophe finds the ASCII "don't" row, and "Cat" finds "cat". An exact-case
    // row such as "Polish" wins, while "POLISH" falls back to the lowercase row.
    EXPECT_EQ(g2p.lookup("don\u2019t")->mid, "dˈoʊnt");
    EXPECT_EQ(g2p.lookup("Polish")->mid, "pˈoʊlɪʃ");
    EXPECT_EQ(g2p.lookup("POLISH")->mid, "pˈɑːlɪʃ");
    EXPECT_EQ(g2p.lookup("Cat")->mid, "kˈæt");
    EXPECT_EQ(g2p.lookup("horse"), nullptr);
}

TEST(LuxTtsG2pWordTest, FormsInContext) {
    const LuxTtsG2p& g2p = wordFixture();
    Context end = at("x");
    end.atEnd = true;
    end.nextIsBreak = true;
    // At the end before a break, "well" takes its second column. "cat" has only one column and
    // keeps it.
    EXPECT_EQ(g2p.selectWord("well", end), "F");
    EXPECT_EQ(g2p.selectWord("cat", end), "kˈæt");
    Context broken = at("a");
    broken.nextIsBreak = true;
    EXPECT_EQ(g2p.selectWord("well", broken), "P");
    EXPECT_EQ(g2p.selectWord("the", broken), "ðə");  // a break never takes the reduced form
    EXPECT_EQ(g2p.selectWord("well", at("ɹ")), "R");
    EXPECT_EQ(g2p.selectWord("well", at("ɪ")), "V");
    Context start = at("k");
    start.atStart = true;
    EXPECT_EQ(g2p.selectWord("well", start), "S");
    EXPECT_EQ(g2p.selectWord("well", at("k")), "M");
    EXPECT_EQ(g2p.selectWord("law", at("ɹ")), "lˈɔː");

    // Reduced forms, and their linking before a vowel.
    EXPECT_EQ(g2p.selectWord("the", at("k")), "ðə");
    EXPECT_EQ(g2p.selectWord("the", at("æ")), "ðəɹ");
    EXPECT_EQ(g2p.selectWord("it", at("ɪ")), "əɾ");
    EXPECT_EQ(g2p.selectWord("it", at("k")), "ət");
    EXPECT_EQ(g2p.selectWord("one", at("ɪ")), "wən");
    Context stressed = at("k");
    stressed.stressedAfter = true;
    EXPECT_EQ(g2p.selectWord("it", stressed), "ɪt");

    // The flag picks an entry from the "read" forms in the auxiliary JSON. The spelling's case
    // does not matter: "Read" still finds "past".
    Context verb = at();
    verb.flag = "past";
    EXPECT_EQ(g2p.selectWord("Read", verb), "ɹˈɛd");
    verb.flag = "noun";
    EXPECT_EQ(g2p.selectWord("read", verb), g2p.oovPron("read"));  // no noun form, no row
}

TEST(LuxTtsG2pWordTest, CapitalsAreSpelled) {
    const LuxTtsG2p& g2p = wordFixture();
    EXPECT_EQ(g2p.selectWord("US", at()), "jˌuːˈɛs");  // spelled although the lexicon has it
    EXPECT_EQ(g2p.selectWord("NASA", at()), g2p.oovPron("NASA"));
    EXPECT_EQ(g2p.selectWord("A", at()), g2p.oovPron("A"));
    // Each letter name takes secondary stress and the last takes primary, as in ˌ for C and A and
    // ˈ for T.
    EXPECT_EQ(g2p.selectWord("CAT", at()), "sˌiːˌeɪtˈiː");
    EXPECT_EQ(g2p.selectWord("U2", at()), g2p.oovPron("U2"));
}

TEST(LuxTtsG2pWordTest, WordsWithoutARow) {
    const LuxTtsG2p& g2p = wordFixture();
    // The suffix follows the stem's last phone: "bus" ends in s and takes ɪz, "cat" ends in t and
    // takes s, "day" ends in a vowel and takes z. "qb" yields only the b, and "McDonald" spells
    // its second part letter by letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bus's", "bˈʌsɪz"},
        {"cats", "kˈæts"},
        {"cliffs", "klˈɪfs"},
        {"days", "dˈeɪz"},
        {"dog's", "dˈɔːɡz"},
        {"dogs'", "dˈɔːɡz"},
        {"Cat\u2019s", "kˈæts"},
        {"xd", "ˌɛksdˈiː"},
        {"qb", "ˌbˈiː"},
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"XMLParser", "ˌɛksˌɛmˈɛl pˈɑːɹsɚ"},
        {"McDonald", "ˌɛmsˈiː dˌiːˌoʊˌɛnˌeɪˌɛldˈiː"},
        {"", ""},
    };
    // The word is streamed after a failed comparison, so the failing case can be identified.
    for (const auto& [word, expected] : cases) EXPECT_EQ(g2p.oovPron(word), expected) << word;
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    EXPECT_EQ(LuxTtsG2p::suffixS("ɡɹɑːʒ"), "ɡɹɑːʒɪz");
    EXPECT_EQ(LuxTtsG2p::suffixS("pɑːθ"), "pɑːθs");
    // Trailing length marks do not hide the vowel, so the voiced z is chosen.
    EXPECT_EQ(LuxTtsG2p::suffixS("kɑːː"), "kɑːːz");
    // An existing stress mark is replaced by the given one. With no mark the given one is put in
    // front, and an empty name yields the mark alone.
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("bˈiː", "ˌ"), "bˌiː");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ʃʃ", "ˈ"), "ˈʃʃ");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "ˈ"), "ˈ");
    // Stress marks are skipped and only the first symbol is returned, so "aɪ" gives "a". A string
    // of marks alone gives nullopt.
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈˌaɪ"), "a");
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈ"), std::nullopt);
}

TEST(LuxTtsG2pWordTest, CamelParts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(LuxTtsG2p::camelParts("iPhone"), (V{"i", "Phone"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("XMLParser"), (V{"XML", "Parser"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("McDonald"), (V{"Mc", "Donald"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("NASA"), (V{"NASA"}));
    // A split also happens before a digit. An apostrophe stays with the part before it: "O'" in
    // one case, "B'" in the other.
    EXPECT_EQ(LuxTtsG2p::camelParts("ab2cd"), (V{"ab", "2cd"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("O'Neil"), (V{"O'", "Neil"}));
    EXPECT_EQ(LuxTtsG2p::camelParts("AB'"), (V{"A", "B'"}));
    EXPECT_TRUE(LuxTtsG2p::camelParts("").empty());
}

TEST(LuxTtsG2pWordTest, Compounds) {
    const LuxTtsG2p& g2p = wordFixture();
    Context end = at();
    end.atEnd = true;
    EXPECT_EQ(g2p.selectHyph({"well", "known"}, at()), "wˈɛlnˈoʊn");
    // With no row for the compound, the parts are joined without spaces, and only the last part
    // takes the context form: F at the end, V before ɪ.
    EXPECT_EQ(g2p.selectHyph({"mother", "in", "law"}, end), "mˈʌðɚɪnlˈɔːF");
    EXPECT_EQ(g2p.selectHyph({"mother", "in", "law"}, at("ɪ")), "mˈʌðɚɪnlˈɔːV");
    Context start = at("k");
    start.atStart = true;
    EXPECT_EQ(g2p.selectHyph({"mother", "in", "law"}, start),
              "mˈʌðɚɪnlˈɔː");  // a part never opens the clause
    // "well" inside a compound takes its first column M, and "US" is still spelled.
    EXPECT_EQ(g2p.selectHyph({"well", "US"}, at()), "Mjˌuːˈɛs");
    // "cats" has no row, yet inside a compound it still gets the plural built from "cat".
    EXPECT_EQ(g2p.selectHyph({"cats", "dog"}, at()), "kˈætsdˈɔːɡ");
}

// Accented spellings stay one word and find the plain row.
TEST(LuxTtsG2pWordTest, AccentedWords) {
    const LuxTtsG2p& g2p = wordFixture();
    EXPECT_EQ(g2p.selectWord("cät", at()), "kˈæt");
    EXPECT_EQ(g2p.selectWord("Dôg", at()), "dˈɔːɡ");
    // "é" is spelled as the letter e.
    EXPECT_EQ(g2p.spellLetters("ét"), "ˌiːtˈiː");
}
