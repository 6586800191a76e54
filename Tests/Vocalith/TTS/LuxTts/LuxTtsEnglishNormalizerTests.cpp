/*
 * Tests for LuxTts English text normalization. They cover the mapping of full-width and other
 * punctuation, abbreviation expansion, and number readings: money, fractions, percents, ordinals,
 * year forms, comma groups, decimals, very long digit runs and digits from other scripts.
 * Expectations are compared after squeezed collapses spacing, so only the words and their order
 * matter. One test also bounds the processor time spent on 5000-digit inputs.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/LuxTts/G2p/LuxTtsEnglishNormalizer.hpp"

using namespace vocalith;

namespace {

// The G2P collapses the spaces around each reading; so do the expectations.
std::string squeezed(const std::string& text) {
    // Drops leading spaces and spaces repeated after a space, then trims trailing ones, so " a  b
    // " becomes "a b".
    std::string result;
    for (const char c : text) {
        if (c == ' ' && (result.empty() || result.back() == ' ')) continue;
        result += c;
    }
    while (!result.empty() && result.back() == ' ') result.pop_back();
    return result;
}

std::string normalized(const std::string& text) {
    return squeezed(LuxTtsEnglishNormalizer::normalize(text));
}

}  // namespace

TEST(LuxTtsEnglishNormalizerTest, PunctuationAndAbbreviations) {
    EXPECT_EQ(LuxTtsEnglishNormalizer::mapPunctuations(
                  "\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A\u3001\u2018\u201C\u201D\u2019"),
              ",.!?;:,'\"\"'");
    EXPECT_EQ(LuxTtsEnglishNormalizer::mapPunctuations("a\u22EFb\u00B7\u00B7\u00B7c\u30FB\u30FB\u30FB"),
              "a\u2026b\u2026c\u2026");
    // Each group of three dots becomes one ellipsis, and any leftover dot is kept. Four dots give
    // one ellipsis and a dot, and six give two ellipses.
    EXPECT_EQ(LuxTtsEnglishNormalizer::mapPunctuations("Wait...."), "Wait\u2026.");
    EXPECT_EQ(LuxTtsEnglishNormalizer::mapPunctuations("a......b"), "a\u2026\u2026b");
    // Expanded abbreviations keep their trailing period, as in "doctor." for "Dr.".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Dr. Smith", "doctor. Smith"},
        {"MRS Jones", "misess Jones"},
        {"the first", "the first"},
        {"Main St", "Main saint"},
        {"Ft. Worth", "fort. Worth"},
        {"drs and co etc", "doctors and company et cetera"},
        {"btw", "by the way"},
        // Lengths after a number are feet, not forts.
        {"6 ft tall", "six feet tall"},
        {"a 1 ft rule", "a one foot rule"},
        {"12ft", "twelve feet"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalized(input), expected) << input;
}

TEST(LuxTtsEnglishNormalizerTest, NumberReadings) {
    // Year forms apply to 1900, 1905, 1984 and 2024, while 1000, 3000, 2000 and 2007 are read as
    // plain thousands. A wrong ordinal suffix such as "3th" still reads as the right ordinal, and
    // leading zeros are dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1,234,567", "one million, two hundred thirty-four thousand, five hundred sixty-seven"},
        {"£5", "five pounds"},
        {"$5", "five dollars"},
        {"$1.01", "one dollar, one cent"},
        {"$0.50", "fifty cents"},
        {"$0", "zero dollars"},
        {"$1.2.3", "one point two . three dollars"},
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"1/4", "one quarter"},
        {"5/2", "five halves"},
        {"1/3", "one third"},
        {"50%", "fifty percent"},
        {"2.5%", "two point five percent"},
        {"21st", "twenty-first"},
        {"100th", "one hundredth"},
        {"3th", "third"},
        {"12th", "twelfth"},
        {"20th", "twentieth"},
        {"1900", "nineteen hundred"},
        {"1905", "nineteen oh five"},
        {"1984", "nineteen eighty-four"},
        {"2000", "two thousand"},
        {"2007", "two thousand seven"},
        {"2024", "twenty twenty-four"},
        {"1000", "one thousand"},
        {"3000", "three thousand"},
        {"3001", "three thousand, one"},
        {"007", "seven"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalized(input), expected) << input;
    }
    // INT64_MIN cannot be negated within int64, yet its reading still starts with "minus nine".
    EXPECT_EQ(LuxTtsEnglishNormalizer::cardinalWords(INT64_MIN).rfind("minus nine", 0), 0u);
    // Text without digits is returned unchanged, and ordinalize changes only the last word of a
    // reading.
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalWords("th"), "th");
    EXPECT_EQ(LuxTtsEnglishNormalizer::ordinalize("twenty-one"), "twenty-first");
}

// Readings the plain rules got wrong.
TEST(LuxTtsEnglishNormalizerTest, ReadingsThatStayCorrect) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Digits after a decimal point are read one by one.
        {"3.14", "three point one four"},
        {"0.05", "zero point zero five"},
        // Fractions of more than one part are plural.
        {"2/3", "two thirds"},
        {"3/5", "three fifths"},
        // A comma-grouped number is a quantity, not a year; money too.
        {"1,234", "one thousand, two hundred thirty-four"},
        {"$1,500", "one thousand, five hundred dollars"},
        {"1,234.5", "one thousand, two hundred thirty-four point five"},
        {"1,000th", "one thousandth"},
        // Digit runs beyond any integer are read digit by digit rather than as zero.
        {"12345678901234567890",
         "one two three four five six seven eight nine zero one two three four five six seven "
         "eight nine zero"},
        // Digits of other scripts are read like ASCII ones.
        {"\uFF11\uFF12", "twelve"},
        {"\u0663 cats", "three cats"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalized(input), expected) << input;
}

// A long digit run must not make the patterns backtrack every way: 5000 digits took minutes.
TEST(LuxTtsEnglishNormalizerTest, LongDigitRunsStayCheap) {
    std::string sevens;
    // Five thousand "seven" words joined by single spaces: the expected reading of a 5000-digit
    // run.
    for (int i = 0; i < 5000; ++i) sevens += i ? " seven" : "seven";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(5000, '7') + " x", sevens + " x"},
        {std::string(5000, '7') + "/", sevens + " /"},
        {std::string(5000, '7') + ".", sevens + " ."},
        {std::string(5000, '7') + "s", sevens + " s"},
        // The anchored patterns still find what the plain ones found.
        {"x1.5% 12/34/56 7.8.9 21st22nd",
         "x one point five percent twelve thirty-fourths / fifty-six seven "
         "point eight . nine twenty-firsttwenty-second"},
        {"£1,000 $2.50 1.2.3%", "one thousand pounds two dollars, fifty cents one point two . three percent"},
    };
    // Thread processor time is measured rather than wall time, so time spent waiting for the
    // processor does not count toward the 20-second bound.
    const auto started = quillet::test::threadProcessorSeconds();
    for (const auto& [input, expected] : cases) {
        const std::string actual = normalized(input);
        // On failure, only the first 40 characters of the input and the last 60 of the output are
        // printed, which keeps the message short for 5000-digit strings.
        EXPECT_TRUE(actual == expected) << input.substr(0, 40) << " gave ..."
                                        << actual.substr(actual.size() - std::min<size_t>(actual.size(), 60));
    }
    EXPECT_LT(quillet::test::threadProcessorSeconds() - started, 20.0);
}
