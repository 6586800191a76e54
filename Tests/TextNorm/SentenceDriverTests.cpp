/*
 * Tests the sentence driver: pretokenize splits text into tokens, and normalize_sentence_inner
 * joins them back together after replacing runs of tokens that match custom rules. The fixture
 * clears the shared rule set before and after each test, so no rule added in one test carries into
 * another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextNorm/custom_rules.hpp"
#include "TextNorm/lib/drivers.hpp"

namespace {

using textnorm::Pretoken;

class SentenceDriver : public testing::Test {
protected:
    void SetUp() override { textnorm::custom_rules::clear_rules(); }
    void TearDown() override { textnorm::custom_rules::clear_rules(); }
    // Runs the driver with both flags off and a reach of 16 tokens, unless a test passes another
    // span.
    static std::string sentence(std::string_view text, uint32_t span = 16) {
        return textnorm::normalize_sentence_inner(text, span, false, false);
    }
};

TEST_F(SentenceDriver, TokensKeepTheWordsCharacters) {
    // The second field is a space when white space came before the token, except for the first
    // token. A no-break space counts as white space, and an apostrophe splits "don't" into three
    // tokens.
    EXPECT_EQ(textnorm::pretokenize("Hello, (world)!"),
              (std::vector<Pretoken>{{"Hello", ""}, {",", ""}, {"(", " "}, {"world", ""}, {")", ""}, {"!", ""}}));
    EXPECT_EQ(textnorm::pretokenize(" don't\u00A0\"?\" "),
              (std::vector<Pretoken>{{"don", ""}, {"'", ""}, {"t", ""}, {"\"", " "}, {"?", ""}, {"\"", ""}}));
    EXPECT_EQ(textnorm::pretokenize("a\u2013b\u00A7c"),
              (std::vector<Pretoken>{{"a", ""}, {"\u2013", ""}, {"b", ""}, {"\u00A7", ""}, {"c", ""}}));
}

TEST_F(SentenceDriver, UnchangedTextIsRejoined) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\u3000 ", ""},
        {"  a   b\n c ", "a b c"},
        {"a)b wow!great 1\u20132", "a) b wow! great 1\u2013 2"},
        {"don't e.g. (x)", "don't e.g. (x)"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sentence(input), expected) << input;
}

TEST_F(SentenceDriver, RulesApplyToTheLongestSpanWithinReach) {
    textnorm::custom_rules::add_rule("ex em el", "XML");
    textnorm::custom_rules::add_rule("ex", "X");
    textnorm::custom_rules::add_rule("same", "same");
    textnorm::custom_rules::add_rule("blank", " ");
    textnorm::custom_rules::add_rule("padded", " padded\t");
    // A rule that maps a word to itself, to blank, or to itself with padding leaves the text as
    // written.
    EXPECT_EQ(sentence("ex em el and ex, same blank padded."), "XML and X, same blank padded.");
    // A result that counts is joined as the class wrote it, white space and all.
    textnorm::custom_rules::add_rule("wide", " WIDE ");
    EXPECT_EQ(sentence("a wide b"), "a  WIDE  b");
    // A span of 2 cannot reach the three-word rule, so only "ex" is replaced. A span of 0 still
    // applies one-word rules.
    EXPECT_EQ(sentence("ex em el", 2), "X em el");
    EXPECT_EQ(sentence("ex em el", 0), "X em el");
    // A replacement is joined like a token: a closing mark before it takes a space.
    textnorm::custom_rules::add_rule("dot net", "NET");
    EXPECT_EQ(sentence("(x)dot net"), "(x) NET");
    EXPECT_EQ(textnorm::normalize_inner("  Ex Em El "), "XML");
    EXPECT_EQ(textnorm::normalize_inner("  nothing here "), "nothing here");
}

}  // namespace
