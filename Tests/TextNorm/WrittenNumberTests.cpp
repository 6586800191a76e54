/*
 * Checks the English number words and the cardinal, ordinal, decimal and fraction readers built on
 * them. chunk_to_words, number_to_words and number_to_words_and turn integers into words; only the
 * last one adds "and", and only inside the final group. The readers parse written tokens and
 * return an empty optional for anything they do not accept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "TextNorm/WrittenClassCases.hpp"
#include "TextNorm/tn/en/cardinal.hpp"
#include "TextNorm/tn/en/decimal.hpp"
#include "TextNorm/tn/en/fraction.hpp"
#include "TextNorm/tn/en/numbers.hpp"
#include "TextNorm/tn/en/ordinal.hpp"

namespace {

using textnorm_test::expectReadings;
namespace en = textnorm::tn::en;

TEST(NumberWords, GroupsScalesAndSigns) {
    // A zero chunk gives no words, so a group of zeros adds nothing to a longer number. A chunk
    // above 999 is read with its hundreds count: 1999 gives "nineteen hundred ninety nine".
    EXPECT_EQ(en::chunk_to_words(0), "");
    EXPECT_EQ(en::chunk_to_words(105), "one hundred five");
    EXPECT_EQ(en::chunk_to_words(1999), "nineteen hundred ninety nine");
    EXPECT_EQ(en::number_to_words(0), "zero");
    EXPECT_EQ(en::number_to_words(1005), "one thousand five");
    EXPECT_EQ(en::number_to_words(-42), "minus forty two");
    EXPECT_EQ(en::number_to_words(1000001), "one million one");
    EXPECT_EQ(en::number_to_words(1000000000000000000), "one quintillion");
    // The smallest 64-bit value has no positive counterpart, yet its full magnitude, ending in
    // eight hundred eight, must still be read.
    EXPECT_EQ(en::number_to_words(std::numeric_limits<int64_t>::min()),
              "minus nine quintillion two hundred twenty three quadrillion three hundred seventy two trillion "
              "thirty six billion eight hundred fifty four million seven hundred seventy five thousand eight "
              "hundred eight");
    EXPECT_EQ(en::number_to_words(90), "ninety");
}

TEST(NumberWords, AndGoesIntoTheLastGroupOnly) {
    EXPECT_EQ(en::number_to_words_and(0), "zero");
    // In 123456 only the last group, 456, gets "and". 1005 and 1000001 get none because their last
    // group has no hundreds, and 300 gets none because nothing follows the hundreds.
    EXPECT_EQ(en::number_to_words_and(123456), "one hundred twenty three thousand four hundred and fifty six");
    EXPECT_EQ(en::number_to_words_and(1005), "one thousand five");
    EXPECT_EQ(en::number_to_words_and(300), "three hundred");
    EXPECT_EQ(en::number_to_words_and(110), "one hundred and ten");
    EXPECT_EQ(en::number_to_words_and(1000001), "one million one");
    const unsigned __int128 quintillion = 1000000000000000000ULL;
    // 1999 quintillions is the largest value that still has a group word, and it is read with the
    // hundreds form of 1999.
    EXPECT_EQ(en::number_to_words_and(1999 * quintillion), "nineteen hundred ninety nine quintillion");
}

TEST(NumberWords, NumbersBeyondTheLargestScaleAreSpelled) {
    // 2000 quintillions and more have no group word: before, the ones table was read past its end.
    const unsigned __int128 quintillion = 1000000000000000000ULL;
    EXPECT_EQ(en::number_to_words_and(2000 * quintillion),
              "two zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
              "zero zero");
    // The largest 128-bit value is spelled digit by digit, like any value from 2000 quintillions
    // up; only its opening digits are checked.
    EXPECT_EQ(en::number_to_words_and(~static_cast<unsigned __int128>(0)).substr(0, 20), "three four zero two ");
    EXPECT_EQ(en::cardinal::parse("1,000,000,000,000,000,000,000,000")->substr(0, 9), "one zero ");
}

TEST(NumberWords, SpellDigitsSkipsEverythingElse) {
    EXPECT_EQ(en::spell_digits("0-7 3"), "zero seven three");
    EXPECT_EQ(en::spell_digits("abc\u0663"), "");
}

TEST(WrittenCardinal, Readings) {
    // Four digits read as a number, but "12345" without commas is spelled out. Leading zeros are
    // spelled, yet a minus sign drops them, so "-007" reads "minus seven". A number above 128 bits
    // is refused.
    expectReadings(en::cardinal::parse, {
        {"0", "zero"}, {"00", "zero zero"}, {"-0", "minus zero"}, {"-007", "minus seven"},
        {"007", "zero zero seven"}, {"2024", "two thousand twenty four"},
        {"1,2,3", "one hundred and twenty three"}, {"1,234", "one thousand two hundred and thirty four"},
        {"12345", "one two three four five"}, {"12,345", "twelve thousand three hundred and forty five"},
        {" 42 ", "forty two"}, {"+5", std::nullopt}, {"5 6", std::nullopt}, {",", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt},
        {"999,999,999,999,999,999,999,999,999,999,999,999,999", std::nullopt},  // beyond 128 bits
    });
}

TEST(WrittenOrdinal, Readings) {
    // A suffix that does not fit the number, as in "3th" or "101th", is read as the number
    // followed by the letters. Upper case suffixes, a space before the suffix, and numbers too
    // large to hold are all refused.
    expectReadings(en::ordinal::parse, {
        {"21st", "twenty first"}, {"1,000th", "one thousandth"}, {"11th", "eleventh"}, {"12th", "twelfth"},
        {"13th", "thirteenth"}, {"111th", "one hundred eleventh"}, {"102nd", "one hundred second"},
        {"3th", "three th"}, {"101th", "one zero one th"}, {"1ST", std::nullopt}, {"th", std::nullopt},
        {"1 st", std::nullopt}, {"99999999999999999999th", std::nullopt},
    });
    EXPECT_EQ(en::ordinal::cardinal_to_ordinal("zero"), "zeroth");
    EXPECT_EQ(en::ordinal::cardinal_to_ordinal("one quadrillion"), "one quadrillionth");
}

TEST(WrittenDecimal, Readings) {
    expectReadings(en::decimal::parse, {
        {"3.14", "three point one four"}, {".5", "point five"}, {"-.5", "minus point five"},
        {"-2.5", "minus two point five"}, {"1.5 million", "one point five million"},
        {"1.5million", "one point five million"}, {"2 billion", "two billion"}, {"3.2 K", "three point two K"},
        {"3.", std::nullopt}, {"1.2.3", std::nullopt}, {"1,000.5", std::nullopt}, {"1.5K", std::nullopt},
        {"million", std::nullopt}, {"42", std::nullopt}, {".", std::nullopt},
    });
}

TEST(WrittenFraction, Readings) {
    expectReadings(en::fraction::parse, {
        {"3/4", "three quarters"}, {"1/2", "one half"}, {"2/3", "two thirds"}, {"3/8", "three eighths"},
        {"1/10", "one tenth"}, {"5/1", "five over one"}, {"1 1/2", "one and a half"},
        {"2 3/4", "two and three quarters"}, {"1/0", "one zeroth"}, {"-1/2", "minus one halves"},
        {"1 / 2", "one half"}, {"3/4th", "three quarters"}, {"a 1/2", std::nullopt}, {"1/x", std::nullopt},
        {"12", std::nullopt},
    });
}

}  // namespace
