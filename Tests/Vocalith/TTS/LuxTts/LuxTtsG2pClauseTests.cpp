#include <gtest/gtest.h>

#include "LuxTtsG2pFixture.hpp"

using namespace vocalith;
using Item = LuxTtsG2p::Item;
using V = std::vector<std::string>;

namespace {

const LuxTtsG2p& clauseFixture() {
    static const luxtts_test::G2pFiles files(
        "i\tˈaɪ\n"
        "to\ttˈuː\n"
        "we\twˈiː\n"
        "not\tnˈɑːt\n"
        "now\tnˈaʊ\n"
        "book\tbˈʊk\n"
        "thank\tθˈæŋk\tθˈæŋkF\n"
        "you\tjˈuː\tjˈuːF\n"
        "good\tɡˈʊd\n"
        "night\tnˈaɪt\tnˈaɪtF\n"
        "new\tnˈuː\n"
        "york\tjˈɔːɹk\tjˈɔːɹkF\n"
        "city\tsˈɪɾi\n"
        "it\tɪt\t\tət\n"
        "cat\tkˈæt\tkˈætF\n"
        "sat\tsˈæt\n"
        "big\tbˈɪɡ\tbˈɪɡF\tbɪɡ\t\tbˈɪɡP\n"
        "and\tˈænd\n"
        "an\tæn\n"
        "apple\tˈæpəl\n"
        "of\tʌv\n"
        "course\tkˈɔːɹs\tkˈɔːɹsF\n",
        luxtts_test::auxJson(
            R"({"thank you": {"final": "θˈæŋkjuːF"},
                "good night": {"start": "ɡʊdnˈaɪtS", "flags": ["$atend"]},
                "new york": {"mid": "nuːjˈɔːɹk", "midcap": "NuːJˈɔːɹk", "vowel": "nuːjˈɔːɹkV"},
                "new york city": {"mid": "nuːjɔːɹksˈɪɾi"},
                "of course": {"mid": "əvkˈɔːɹs", "startcap": "ƏvKˈɔːɹs"}})",
            R"({"read": {"verb": "ɹˈiːd", "past": "ɹˈɛd"}, "book": {"verb": "bˈʊkV", "noun": "bˈʊkN"}})",
            R"({"verbf": ["to", "will"], "pastf": ["have"], "nounf": ["an"], "verbsf": ["it"],
                "verbextend": ["not"], "pause": ["and"]})"));
    static const LuxTtsG2p g2p = files.load();
    return g2p;
}

std::vector<Item> words(const V& texts) {
    std::vector<Item> items;
    for (const std::string& text : texts) items.push_back(Item::word(text));
    return items;
}

V clause(const V& texts, std::vector<bool> breaks = {}) {
    breaks.resize(texts.size(), false);
    return clauseFixture().phonemizeClause(words(texts), true, breaks);
}

}  // namespace

TEST(LuxTtsG2pClauseTest, PhrasesGroupWords) {
    EXPECT_TRUE(clause({}).empty());
    EXPECT_EQ(clause({"new", "york", "city", "now"}), (V{"nuːjɔːɹksˈɪɾi", "nˈaʊ"}));
    EXPECT_EQ(clause({"we", "new", "york", "now"}), (V{"wˈiː", "nuːjˈɔːɹk", "nˈaʊ"}));
    EXPECT_EQ(clause({"we", "New", "York", "now"}), (V{"wˈiː", "NuːJˈɔːɹk", "nˈaʊ"}));
    EXPECT_EQ(clause({"we", "new", "york", "apple"}), (V{"wˈiː", "nuːjˈɔːɹkV", "ˈæpəl"}));
    // A break inside the span prevents the match.
    EXPECT_EQ(clause({"we", "new", "york", "now"}, {false, false, true, false}),
              (V{"wˈiː", "nˈuː", "jˈɔːɹk", "nˈaʊ"}));
    // Final-only entries match at the end; start-only "$atend" entries only as the whole clause.
    EXPECT_EQ(clause({"thank", "you"}), (V{"θˈæŋkjuːF"}));
    EXPECT_EQ(clause({"thank", "you", "now"}), (V{"θˈæŋk", "jˈuː", "nˈaʊ"}));
    EXPECT_EQ(clause({"good", "night"}), (V{"ɡʊdnˈaɪtS"}));
    EXPECT_EQ(clause({"good", "night", "now"}), (V{"ɡˈʊd", "nˈaɪt", "nˈaʊ"}));
    EXPECT_EQ(clause({"Of", "course"}), (V{"ƏvKˈɔːɹs"}));
    // A phrase ending the clause without a final form is read word by word, the last one final.
    EXPECT_EQ(clause({"we", "new", "york"}), (V{"wˈiː", "nˈuː jˈɔːɹkF"}));
    // Compounds never join phrases.
    const auto mixed = clauseFixture().phonemizeClause({Item::word("new"), Item::hyph({"york", "city"})},
                                                       true, {false, false});
    EXPECT_EQ(mixed, (V{"nˈuː", "jˈɔːɹksˈɪɾi"}));
}

TEST(LuxTtsG2pClauseTest, WordClassesPickHomographs) {
    EXPECT_EQ(clause({"to", "read", "book"}), (V{"tˈuː", "ɹˈiːd", "bˈʊk"}));
    EXPECT_EQ(clause({"to", "not", "read"}), (V{"tˈuː", "nˈɑːt", "ɹˈiːd"}));
    EXPECT_EQ(clause({"have", "we", "read"})[2], "ɹˈɛd");  // a past form is expected for two words
    EXPECT_EQ(clause({"have", "we", "sat", "read"})[3], clauseFixture().oovPron("read"));  // but not three
    EXPECT_EQ(clause({"an", "book"}), (V{"æn", "bˈʊkN"}));
    EXPECT_EQ(clause({"it", "books", "book"})[2], "bˈʊk");
    // Contractions count as their base word.
    EXPECT_EQ(clause({"won't", "book"})[1], "bˈʊkV");
    EXPECT_EQ(clause({"isn't", "book"})[1], "bˈʊk");
    EXPECT_EQ(clause({"we'll", "book"})[1], "bˈʊkV");
    // A lowercase "i" leaves the classes alone.
    EXPECT_EQ(clause({"to", "i", "book"})[2], "bˈʊk");
}

TEST(LuxTtsG2pClauseTest, PausesAndStress) {
    // A pause word after two words lets the word before it take its pause form.
    EXPECT_EQ(clause({"we", "big", "and", "cat"}), (V{"wˈiː", "bˈɪɡP", "ˈænd", "kˈætF"}));
    EXPECT_EQ(clause({"big", "and", "cat"}), (V{"bˈɪɡ", "ˈænd", "kˈætF"}));
    EXPECT_EQ(clause({"we", "sat", "big", "and"}), (V{"wˈiː", "sˈæt", "bˈɪɡ", "ˈænd"}));
    // Reduced forms only where nothing stressed follows.
    EXPECT_EQ(clause({"we", "big", "it"}), (V{"wˈiː", "bɪɡ", "ɪt"}));
    EXPECT_EQ(clause({"we", "big", "cat"}), (V{"wˈiː", "bˈɪɡ", "kˈætF"}));
    // The last unit sees nothing after it.
    EXPECT_EQ(clause({"big"}), (V{"bˈɪɡF"}));
    const auto literal =
        clauseFixture().phonemizeClause({Item::word("cat"), Item::literal("dˈɑːt")}, true, {false, false});
    EXPECT_EQ(literal, (V{"kˈæt", "dˈɑːt"}));
}
