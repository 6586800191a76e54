#include <gtest/gtest.h>

#include "TextNorm/custom_rules.hpp"

namespace {

namespace rules = textnorm::custom_rules;

class CustomRules : public testing::Test {
protected:
    void SetUp() override { rules::clear_rules(); }
    void TearDown() override { rules::clear_rules(); }
};

TEST_F(CustomRules, MatchesIgnoringCaseAndSurroundingSpace) {
    EXPECT_EQ(rules::rule_count(), 0u);
    rules::add_rule("Ex Em El", "XML");
    for (const char* text : {"ex em el", "EX EM EL", " \t ex em el\u00A0\n"}) EXPECT_EQ(rules::parse(text), "XML") << text;
    EXPECT_EQ(rules::parse("ex  em el"), std::nullopt);
    EXPECT_EQ(rules::parse("ex em"), std::nullopt);
}

TEST_F(CustomRules, AddReplacesRemoveIgnoresCase) {
    rules::add_rule("first", "1");
    rules::add_rule("gee pee you", "GPU");
    rules::add_rule("GEE PEE YOU", "G.P.U.");
    EXPECT_EQ(rules::rule_count(), 2u);
    EXPECT_EQ(rules::parse("gee pee you"), "G.P.U.");
    EXPECT_TRUE(rules::remove_rule("Gee Pee You"));
    EXPECT_FALSE(rules::remove_rule("gee pee you"));
    EXPECT_FALSE(rules::remove_rule("nothing"));
    EXPECT_EQ(rules::rule_count(), 1u);
    rules::clear_rules();
    EXPECT_EQ(rules::rule_count(), 0u);
}

TEST_F(CustomRules, KeysKeepTheirWhiteSpace) {
    // Stored with its spaces, so a trimmed text never matches it; it can still be removed.
    rules::add_rule(" padded ", "P");
    EXPECT_EQ(rules::parse(" padded "), std::nullopt);
    EXPECT_TRUE(rules::remove_rule(" padded "));
    // The empty key matches an empty or blank expression.
    rules::add_rule("", "EMPTY");
    EXPECT_EQ(rules::parse("   "), "EMPTY");
    EXPECT_EQ(rules::parse(""), "EMPTY");
}

TEST_F(CustomRules, FullUnicodeLowerCase) {
    // Capital sigma at the end of a word becomes a final sigma; İ lower-cases to two characters.
    EXPECT_EQ(rules::lowerCase("ΟΔΟΣ"), "οδος");
    EXPECT_EQ(rules::lowerCase("İ"), "i\u0307");
    rules::add_rule("ΟΔΟΣ", "street");
    EXPECT_EQ(rules::parse("οδος"), "street");
}

}  // namespace
