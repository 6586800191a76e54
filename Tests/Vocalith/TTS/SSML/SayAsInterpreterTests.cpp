/*
 * Table-driven checks of SayAsInterpreter::interpret, which turns the text of a say-as element,
 * its interpret-as kind and an optional format into spoken words. Each Case holds those three
 * inputs and the expected words, and expectAll runs every row through interpret. The rows show
 * that content a kind cannot read, such as '1-2' as a cardinal or '3:30 pm' as a time, comes back
 * unchanged instead of failing. They also show that kind and format names match regardless of case
 * and surrounding spaces.
 */
#include <gtest/gtest.h>

#include "Vocalith/TTS/SSML/SayAsInterpreter.hpp"

using namespace vocalith;

namespace {

// With no format, a date reads month, day, year, as in '12/25/2023'.
struct Case {
    std::string content;
    std::string kind;
    std::optional<std::string> format;
    std::string expected;
};

void expectAll(const std::vector<Case>& cases) {
    // EXPECT_EQ rather than ASSERT_EQ, so one wrong row does not hide the rows after it, and the
    // streamed kind, content and format name the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(SayAsInterpreter::interpret(c.content, c.kind, c.format), c.expected)
            << c.kind << " of '" << c.content << "'" << (c.format ? " format " + *c.format : "");
}

}  // namespace

TEST(SayAsInterpreterTest, KindsNumbersAndCharacters) {
    // Digits keeps only the digit characters, so 'abc' gives an empty string. A twenty-digit
    // cardinal is returned as written. Years from 2000 to 2009 read as 'two thousand ...', while
    // 2010 onward reads in pairs. A zero tens digit reads 'oh', as in 1905.
    expectAll({
        {"42", " Cardinal ", {}, "forty-two"},
        {"ABC", "CHARACTERS", {}, "A B C"},
        {"A B", "spell-out", {}, "A   B"},
        {" 5 ", "currency", {}, " 5 "},
        {"-7", "cardinal", {}, "minus seven"},
        {"1,234", "number", {}, "one thousand two hundred thirty-four"},
        {"1 234", "cardinal", {}, "one thousand two hundred thirty-four"},
        {"1-2", "cardinal", {}, "1-2"},
        {"abc", "cardinal", {}, "abc"},
        {"\u00BD", "cardinal", {}, "\u00BD"},
        {"101", "cardinal", {}, "one hundred one"},
        {"99999999999999999999", "cardinal", {}, "99999999999999999999"},
        {"3", "ordinal", {}, "third"},
        {"21st", "ordinal", {}, "twenty-first"},
        {"100", "ordinal", {}, "one hundredth"},
        {"111", "ordinal", {}, "one hundred eleventh"},
        {"112", "ordinal", {}, "one hundred twelfth"},
        {"0", "ordinal", {}, "zeroth"},
        {"24", "ordinal", {}, "twenty-fourth"},
        {"1984", "year", {}, "nineteen eighty-four"},
        {"2000", "year", {}, "two thousand"},
        {"2009", "year", {}, "two thousand nine"},
        {"2010", "year", {}, "twenty ten"},
        {"1905", "year", {}, "nineteen oh five"},
        {"1900", "year", {}, "nineteen hundred"},
        {"'84", "year", {}, "eighty-four"},
        {"AD 2000", "year", {}, "two thousand"},
        {" MMXX", "year", {}, " MMXX"},
        {"2024", "digits", {}, "two zero two four"},
        {"a1b2", "digits", {}, "one two"},
        {"abc", "digits", {}, ""},
        {"+1 (555) 010-9999", "telephone", {}, "one five five five zero one zero nine nine nine nine"},
    });
}

TEST(SayAsInterpreterTest, DatesTimesAndFractions) {
    // A format's letters give the order of day, month and year. A format naming parts the content
    // lacks, like 'dmy' for '5/3' or 'm' for '13', leaves the text as written, while an unknown
    // format such as 'xyz' falls back to month-day-year. Clock times drop seconds after a second
    // colon, read ':00' as o'clock and a zero minute tens digit as 'oh'. Fractions take 'and'
    // after a whole part joined by a space or '+'.
    expectAll({
        {"12/25/2023", "date", {}, "December twenty-fifth twenty twenty-three"},
        {"05/03/2024", "date", "DMY", "fifth March twenty twenty-four"},
        {"2024-03-05", "date", "ymd", "twenty twenty-four March fifth"},
        {"7/4", "date", "md", "July fourth"},
        {"13", "date", "m", "13"},
        {"5/3", "date", "dmy", "5/3"},
        {"7/4/1999", "date", "xyz", "July fourth nineteen ninety-nine"},
        {"5'30\"", "time", {}, "five minutes thirty seconds"},
        {"1'", "time", {}, "one minute"},
        {"0'", "time", {}, "0'"},
        {"2\"", "time", {}, "two seconds"},
        {"12:00", "time", {}, "twelve o'clock"},
        {"9:07", "time", {}, "nine oh seven"},
        {"3:45", "time", {}, "three forty-five"},
        {"10:30:15", "time", {}, "ten thirty"},
        {"3:30 pm", "time", {}, "3:30 pm"},
        {"noon", "time", {}, "noon"},
        {"3/4", "fraction", {}, "three quarters"},
        {"1/2", "fraction", {}, "one half"},
        {"2/3", "fraction", {}, "two thirds"},
        {"5/8", "fraction", {}, "five eighths"},
        {"1 1/2", "fraction", {}, "one and one half"},
        {"1+1/2", "fraction", {}, "one and one half"},
        {"3/0", "fraction", {}, "3/0"},
        {"1 1/2 cups", "fraction", {}, "1 1/2 cups"},
    });
}

// A decimal point is not a digit separator, and a denominator of one has no ordinal reading.
TEST(SayAsInterpreterTest, DecimalsAndWholeFractionsReadAsNumbers) {
    // Only a single point reads as 'point' followed by each digit. With two points, as in
    // '1.234.567', they read as thousands groups. A denominator of one reads with 'over' instead
    // of an ordinal.
    expectAll({
        {"3.5", "cardinal", {}, "three point five"},
        {"-0.25", "cardinal", {}, "minus zero point two five"},
        {"1,234.5", "cardinal", {}, "one thousand two hundred thirty-four point five"},
        {"1.234.567", "cardinal", {}, "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"1/1", "fraction", {}, "one over one"},
        {"3/1", "fraction", {}, "three over one"},
    });
}
