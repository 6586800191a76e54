/*
 * Checks the English whitelist, word and money readers, each of which turns one token into words
 * or returns an empty optional when it does not apply. amount_words is checked directly for where
 * money amounts put "and".
 */
#include <gtest/gtest.h>

#include "TextNorm/WrittenClassCases.hpp"
#include "TextNorm/tn/en/money.hpp"
#include "TextNorm/tn/en/whitelist.hpp"
#include "TextNorm/tn/en/word.hpp"

namespace {

using textnorm_test::expectReadings;
namespace en = textnorm::tn::en;

TEST(WrittenWhitelist, AbbreviationsAndInitials) {
    // Whitelist matches are case sensitive, so "dr." fails while "Dr." reads. Initials need each
    // letter in upper case with a stop, with or without spaces; a lone "A." or a bare "USA" is not
    // read.
    expectReadings(en::whitelist::parse, {
        {"Dr.", "doctor"}, {"Dr", "doctor"}, {" Mr. ", "mister"}, {"401(k)", "four oh one k"}, {"tv", "TV"},
        {"dr.", std::nullopt}, {"U.S.A.", "USA"}, {"U. S. A.", "USA"}, {"J.K.", "JK"}, {"U.S.", "US"},
        {"A.", std::nullopt}, {"U.S.a.", std::nullopt}, {"USA", std::nullopt}, {"", std::nullopt},
    });
}

TEST(WrittenWord, SymbolsAndDigitsInsideOneToken) {
    // The word reader takes only tokens that mix letters with symbols or digits. Lowercase letters
    // before digits are kept and the digits spelled, while "ABC123", plain words, plain numbers
    // and hyphenated or accented words are refused.
    expectReadings(en::word::parse, {
        {"AT&T", "AT and T"}, {"R&D", "R and D"}, {"A+", "A plus"}, {"#tag", "hash tag"},
        {"\u20AC", "euro"}, {"abc123", "abc one two three"}, {"3d", "three d"}, {"50\u00B0", "five zero degree"},
        {"ABC123", std::nullopt}, {"hello", std::nullopt}, {"123", std::nullopt}, {"e-mail", std::nullopt},
        {"don't", std::nullopt}, {"caf\u00E9", std::nullopt}, {"and/OR", std::nullopt}, {"a b+", std::nullopt},
    });
}

TEST(WrittenMoney, AmountsScalesAndRates) {
    // Cents depend on how many fraction digits there are: "$1.5" reads fifty cents and "$1.01" one
    // cent, while three or more digits, as in "$1.234", read as a decimal amount. A scale letter
    // may be either case, but a written scale word must be lowercase.
    expectReadings(en::money::parse, {
        {"$5.25", "five dollars twenty five cents"}, {"\u00A31", "one pound"},
        {"$2.5M", "two point five million dollars"}, {"$20/hr", "twenty dollars per hour"},
        {"\u20AC5/mo", "five euros per month"}, {"$2.5 million", "two point five million dollars"},
        {"$1.25B", "one point two five billion dollars"}, {"$5 million", "five million dollars"},
        {"\u20AC3k", "three thousand euros"}, {"$1", "one dollar"}, {"$1,000,000", "one million dollars"},
        {"$0", "zero dollars"}, {"\u00A5500", "five hundred yen"}, {"$1.234", "one point two three four dollars"},
        {"$.125", "point one two five dollars"}, {"$0.00", "zero dollars"}, {"$1.01", "one dollar one cent"},
        {"$0.50", "fifty cents"}, {"$5.00", "five dollars"}, {"\u00A32.01", "two pounds one penny"},
        {"\u00A30.75", "seventy five pence"}, {"$1.5", "one dollar fifty cents"}, {"$1.10", "one dollar ten cents"},
        {"$1.1230", "one point one two three zero dollars"},
        {"$1,234", "one thousand two hundred and thirty four dollars"}, {"$1,005", "one thousand and five dollars"},
        {"$5M", "five million dollars"}, {"$5m", "five million dollars"}, {"$1 million", "one million dollars"},
        {"US$1", "one us dollar"}, {"\u00A51", "one yen"}, {"\u20A91000", "one thousand won"},
        {"5$", std::nullopt}, {"USD 5", std::nullopt}, {"$five", std::nullopt}, {"$", std::nullopt},
        {"$1,5.25M", std::nullopt}, {"$5 Million", std::nullopt}, {"$20/HR", std::nullopt},
        {"$20/week", std::nullopt}, {"$12abc", std::nullopt}, {"$99999999999999999999", std::nullopt},
        // A sign and punctuation is no amount (before: "zero dollars").
        {"$.", std::nullopt}, {"$,.", std::nullopt}, {"$.00", "zero dollars"},
    });
    // Only the last group takes "and", so 2000040 reads "two million and forty" even though its
    // thousands group is empty.
    EXPECT_EQ(en::money::amount_words(2000040), "two million and forty");
    EXPECT_EQ(en::money::amount_words(1250), "one thousand two hundred and fifty");
}

}  // namespace
