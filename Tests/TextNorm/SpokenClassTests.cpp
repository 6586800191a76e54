// The spoken-to-written classes, each against a table of spoken forms and what they must read as
// (nothing when the class must decline).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TextNorm/itn/en/cardinal.hpp"
#include "TextNorm/itn/en/date.hpp"
#include "TextNorm/itn/en/decimal.hpp"
#include "TextNorm/itn/en/electronic.hpp"
#include "TextNorm/itn/en/fraction.hpp"
#include "TextNorm/itn/en/measure.hpp"
#include "TextNorm/itn/en/money.hpp"
#include "TextNorm/itn/en/ordinal.hpp"
#include "TextNorm/itn/en/punctuation.hpp"
#include "TextNorm/itn/en/telephone.hpp"
#include "TextNorm/itn/en/time.hpp"
#include "TextNorm/itn/en/whitelist.hpp"
#include "TextNorm/itn/en/word.hpp"

namespace {

using namespace textnorm::itn::en;
using Table = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Marks a row where the parser must refuse. The row passes only when parse returns no value at
// all, so an empty string does not count as declining.
constexpr std::nullopt_t declines = std::nullopt;

// Runs parse on each spoken form and compares its optional result with the expected one. EXPECT_EQ
// does not stop the test, so every row is checked and each failure names its input.
template <typename Parse>
void expectTable(Parse parse, const Table& table) {
    for (const auto& [spoken, written] : table)
        EXPECT_EQ(parse(spoken), written) << "spoken: \"" << spoken << '"';
}

// Reads with the plain word-to-number rules, where digit words join into one run ("one two three"
// is 123) and scale words multiply.
std::optional<std::string> plain(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number);
}

// Reads with the aviation rules, where the words' values are written one after another as digits:
// "one twenty" is 120 and "twenty zero" is 200.
std::optional<std::string> aviation(std::string_view text) {
    return cardinal::parse_with_reading(text, cardinal::words_to_number_aviation);
}

// Joins `times` copies of the word with single spaces between them and none at either end.
// repeatWord("zero", 3) gives "zero zero zero", and zero copies give an empty string.
std::string repeatWord(std::string_view word, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += (i ? " " : "") + std::string(word);
    return out;
}

// Scale words multiply what comes before them, so "five hundred hundred" is 50000, and "fifteen
// hundred five thousand" adds 1500 and 5000 to make 6500. A bare scale word counts as one of it,
// and "zero hundred" is also 100. Pairs such as "twenty twenty" read as years, and a leading "oh"
// adds no digit ("oh seven" is 7). Forty zeros collapse to 0, but "one" followed by 39 nines has
// forty significant digits and is declined.
TEST(SpokenCardinal, PlainReading) {
    // A lone "zero" and a lone capitalised number word such as "Twelve" are returned trimmed, as
    // said, rather than as digits. "Twelve Hundred" and "zero zero" are still converted. A sign
    // needs a number after it, and a second sign is declined.
    expectTable(plain, {
                           {"one hundred twenty three", "123"},
                           {"two thousand and five", "2005"},
                           {"a million", "1000000"},
                           {"three lakh", "300000"},
                           {"thousand", "1000"},
                           {"twenty twenty", "2020"},
                           {"nineteen hundred eighty four", "1984"},
                           {"nineteen hundred oh five", "1905"},
                           {"one two three", "123"},
                           {"oh seven", "7"},
                           {"one", "1"},
                           {"five hundred hundred", "50000"},
                           {"hundred", "100"},
                           {"zero hundred", "100"},
                           {"fifteen hundred five thousand", "6500"},
                           {"nineteen eighty four", "1984"},
                           {"one sextillion", "1000000000000000000000"},
                           {"minus five", "-5"},
                           {"negative twelve", "-12"},
                           {"Twelve Hundred", "1200"},
                           {"twelve", "12"},
                           {"zero zero", "0"},
                           {repeatWord("zero", 40), "0"},
                           // Kept as said.
                           {"zero", "zero"},
                           {" Zero ", "Zero"},
                           {"Twelve", "Twelve"},
                           {"TWELVE", "TWELVE"},
                           // Declined.
                           {"", declines},
                           {"  \t ", declines},
                           {"a and", declines},
                           {"oh", declines},
                           {"five apples", declines},
                           {"minus", declines},
                           {"minus minus five", declines},
                           {"one " + repeatWord("nine", 39), declines},
                       });
}

// Each word's value is appended as digits: "seven forty seven" is 7 then 47, giving 747, and
// "three five zero" is 350. "twenty five" still makes 25, and "twenty one hundred" makes 2100.
TEST(SpokenCardinal, AviationReading) {
    expectTable(aviation, {
                              {"one twenty", "120"},
                              {"seven forty seven", "747"},
                              {"nineteen eighty four", "1984"},
                              {"twenty zero", "200"},
                              {"three five zero", "350"},
                              {"twenty five", "25"},
                              {"one hundred", "100"},
                              {"twenty one hundred", "2100"},
                              {"five apples", declines},
                              {"", declines},
                          });
}

TEST(SpokenCardinal, ValuesBeyondTheRangeDeclineRatherThanWrap) {
    // Each "hundred" multiplies: 10^38 still fits in 128 bits, 10^40 does not and must not wrap.
    EXPECT_EQ(plain(repeatWord("hundred", 19)), "1" + std::string(38, '0'));
    // Twenty hundreds make 10^40, which is past the limit, so the reading declines instead of
    // returning a wrapped value.
    EXPECT_EQ(plain(repeatWord("hundred", 20)), std::nullopt);
    // A sextillion is 10^21, so eight hundreds before it give 10^37.
    EXPECT_EQ(plain(repeatWord("hundred", 8) + " sextillion"), "1" + std::string(37, '0'));
    // Nine hundreds before a sextillion give 10^39, which exceeds the range, so the reading
    // declines.
    EXPECT_EQ(plain(repeatWord("hundred", 9) + " sextillion"), std::nullopt);
    // A compound multiplier is read whole before the scale word, giving 999 times 10^21.
    EXPECT_EQ(plain("nine hundred ninety nine sextillion"), "999000000000000000000000");
    // The largest digit run that fits, and one digit more.
    EXPECT_EQ(plain("one seven zero one four one one eight three four six zero four six nine two three one "
                    "seven three "
                    "one six eight seven three zero three seven one five eight eight four one zero five "
                    "seven two seven"),
              "170141183460469231731687303715884105727");
    // The previous digit run is 2^127 − 1, the largest signed 128-bit value. Ending it in eight
    // gives 2^127, one past that value, so the reading declines.
    EXPECT_EQ(plain("one seven zero one four one one eight three four six zero four six nine two three one "
                    "seven three "
                    "one six eight seven three zero three seven one five eight eight four one zero five "
                    "seven two eight"),
              std::nullopt);
}

// The suffix follows the last two digits: 1, 2 and 3 take st, nd and rd, but 11, 12 and 13 take
// th. So "one hundred eleventh" is 111th while "twenty second" is 22nd. A scale ordinal multiplies
// the number before it ("two thousandth" is 2000th). Only the last word may be ordinal, so "twenty
// one" has no ordinal and "twenty one first", "twenty twentieth" and "twenty tenth" are declined.
// Text around the ordinal, as in "the first", is declined too.
TEST(SpokenOrdinal, Table) {
    expectTable(ordinal::parse,
                {
                    {"first", "1st"},
                    {"second", "2nd"},
                    {"third", "3rd"},
                    {"fourth", "4th"},
                    {"zeroth", "0th"},
                    {"eleventh", "11th"},
                    {"twelfth", "12th"},
                    {"thirteenth", "13th"},
                    {"one hundred twelfth", "112th"},
                    {"twenty second", "22nd"},
                    {"one hundred first", "101st"},
                    {"hundredth", "100th"},
                    {"thousandth", "1000th"},
                    {"Twenty First", "21st"},
                    {"two thousandth", "2000th"},
                    {"three hundredth", "300th"},
                    {"five millionth", "5000000th"},
                    {"one hundred and second", "102nd"},
                    {"one hundred twentieth", "120th"},
                    {"one hundred eleventh", "111th"},
                    // A prefix with a scale word of its own is one number before the final scale.
                    {"one thousand one hundredth", "1100th"},
                    {"two million three thousandth", "2003000th"},
                    {"twenty one", declines},
                    {"the first", declines},
                    {"twenty one first", declines},
                    {"twenty twentieth", declines},
                    {"twenty tenth", declines},
                    {"", declines},
                });
}

// A trailing scale word is kept as written, with its case ("Five Million"). A whole number with no
// point needs a scale word to count, so "minus five" is declined. A dotted reading takes no sign
// and cannot end in "point". "and a half", "a quarter" and "three quarters" add .5, .25 and .75,
// but only after a whole number. Any word after the number, such as "dollars", declines.
TEST(SpokenDecimal, Table) {
    expectTable(decimal::parse,
                {
                    {"three point one four", "3.14"},
                    {"minus point five", "-.5"},
                    {"two point five million", "2.5 million"},
                    {"five billion", "5 billion"},
                    {"point five", ".5"},
                    {"minus point two five", "-.25"},
                    {"zero point zero five", "0.05"},
                    {"point twelve", ".12"},
                    {"negative one point five", "-1.5"},
                    {"one million", "1 million"},
                    {"two hundred thousand", "200 thousand"},
                    {"Five Million", "5 Million"},
                    // A two-word number after "point" is one group of digits.
                    {"one point twenty five", "1.25"},
                    {"point two twenty one", ".221"},
                    {"point", declines},
                    {"one point", declines},
                    // Several points name the parts of a version or an address, as "dot" does.
                    {"one point two point three", "1.2.3"},
                    {"ten point zero point zero point one", "10.0.0.1"},
                    {"eighteen point seventeen point one", "18.17.1"},
                    {"two point oh point one", "2.0.1"},
                    {"one point two point", declines},
                    {"minus one point two point three", declines},
                    // A whole number and a half, a quarter or three quarters.
                    {"two and a half", "2.5"},
                    {"one and a quarter", "1.25"},
                    {"three and three quarters", "3.75"},
                    {"one and a half million", "1.5 million"},
                    {"a half", declines},
                    {"and a half", declines},
                    {"minus five", declines},
                    {"million", declines},
                    {"one point five billion dollars", declines},
                });
}

// After "one", both "one third" and "one thirds" give 1/3, while "three quarter" is declined for
// lacking the plural. "seven hundredths" gives 7/100 but "one hundredth" is declined. A zero
// numerator, "a half", a mixed number, "seconds" and "over" are all declined, while "three halves"
// gives the improper fraction 3/2.
TEST(SpokenFraction, Table) {
    expectTable(fraction::parse, {
                                     {"three quarters", "3/4"},
                                     {"one half", "1/2"},
                                     {"five sixteenths", "5/16"},
                                     {"one third", "1/3"},
                                     {"one quarter", "1/4"},
                                     {"two thirds", "2/3"},
                                     {"one thirds", "1/3"},
                                     {"seven hundredths", "7/100"},
                                     {"three halves", "3/2"},
                                     {"a half", declines},
                                     {"two and a half", declines},
                                     {"three quarter", declines},
                                     {"one hundredth", declines},
                                     {"zero thirds", declines},
                                     {"halfs", declines},
                                     {"two seconds", declines},
                                     {"three over four", declines},
                                 });
}

// Dollars, won and yen take a leading symbol, yuan stays a trailing word, and euros are declined.
// Two number words before "dollars" join as digits ("five fifty dollars" is $550). Cents may
// follow with or without "and", and even without the word "cents" ("two dollars five" is $2.05),
// and are always written with two digits. "five dollars one cent" is still declined. The currency
// must agree in number, so "one dollars" and "five cent" decline, though "one cents" is accepted.
// A two-digit group after "point" is declined here even though decimal::parse accepts it, and a
// fractional million yen is declined while a whole one is not.
TEST(SpokenMoney, Table) {
    expectTable(money::parse,
                {
                    {"twenty five dollars", "$25"},
                    {"five dollars and fifty cents", "$5.50"},
                    {"fifty cents", "$0.50"},
                    {"two point five million dollars", "$2.5 million"},
                    {"three billion won", "₩3 billion"},
                    {"five million yen", "¥5 million"},
                    {"two point five billion yuan", "2.5 billion yuan"},
                    {"four trillion yuan", "4 trillion yuan"},
                    {"five million dollars", "$5 million"},
                    {"three Billion dollars", "$3 Billion"},
                    {"five point two five dollars", "$5.25"},
                    {"point five dollars", "$.5"},
                    {"one dollar and five cents", "$1.05"},
                    {"five dollars fifty cents", "$5.50"},
                    {"five dollars fifty", "$5.50"},
                    {"two dollars five", "$2.05"},
                    {"twelve hundred dollars", "$1200"},
                    {"twenty five hundred dollars", "$2500"},
                    {"five fifty dollars", "$550"},
                    {"nine ninety nine dollars", "$999"},
                    {"two dollars", "$2"},
                    {"one dollar", "$1"},
                    {"one cent", "$0.01"},
                    {"one cents", "$0.01"},
                    {"five cents", "$0.05"},
                    {"Twenty Five Dollars", "$25"},
                    // A larger amount before "hundred" is read whole, not multiplied by a hundred.
                    {"one thousand two hundred dollars", "$1200"},
                    {"two thousand five hundred dollars", "$2500"},
                    // A hundred cents or more is written as dollars and cents.
                    {"one hundred cents", "$1.00"},
                    {"one hundred fifty cents", "$1.50"},
                    {"one dollars", declines},
                    {"five cent", declines},
                    {"five dollars one cent", declines},
                    {"five dollars one hundred", declines},
                    {"five dollars and one hundred cents", declines},
                    {"five point twenty five dollars", declines},
                    {"five million euros", declines},
                    {"one point five million yen", declines},
                    {"dollars", declines},
                });
}

// Units are written as symbols whether the spoken name is singular, plural or capitalised. "per"
// writes a slash, so a bare "five per square meter" gives "5 /m²". "square" and "cubic" become
// "sq" or a superscript depending on the unit. A scale word stays before the symbol ("2.5 million
// km"). Litres alone, seconds, unknown units and a word such as "people" before "per" are
// declined, though "per litre" is accepted.
TEST(SpokenMeasure, Table) {
    expectTable(measure::parse, {
                                    {"five kilometers", "5 km"},
                                    {"two point five kilograms", "2.5 kg"},
                                    {"minus ten degrees celsius", "-10 °C"},
                                    {"sixty miles per hour", "60 mph"},
                                    {"minus five miles per hour", "-5 mph"},
                                    {"five meters per second", "5 m/s"},
                                    {"five kilometers per hour", "5 km/h"},
                                    {"three square feet", "3 sq ft"},
                                    {"five cubic meters", "5 m³"},
                                    {"five percent", "5 %"},
                                    {"two point five million kilometers", "2.5 million km"},
                                    {"five per square meter", "5 /m²"},
                                    {"five kilo watt hours", "5 kWh"},
                                    {"five watt hours", "5 Wh"},
                                    {"five meters per litre", "5 m/l"},
                                    {"one hundred meters", "100 m"},
                                    {"a hundred meters", "100 m"},
                                    {"five meter", "5 m"},
                                    {"five Meters", "5 m"},
                                    {"ten kilograms force per square centimeter", "10 kgf/cm²"},
                                    {"five litres", declines},
                                    {"five seconds", declines},
                                    {"five square furlongs", declines},
                                    {"five people per square kilometer", declines},
                                    {"meters", declines},
                                });
}

// Entries match inside a sentence, and the rest of the text is kept as written. An opening capital
// carries into the result, so "For example" becomes "E.g." and "Doctor Visit" becomes "Dr. Visit".
// An all-capital title still becomes "St.", and the words after it keep their case. Spelled codes
// such as "r t x" are declined when other words surround them. In "doctor and doctor" only the
// first title changes.
TEST(SpokenWhitelist, Table) {
    expectTable(whitelist::parse, {
                                      {"for example", "e.g."},
                                      {"doctor visit", "dr. visit"},
                                      {"s and p five hundred", "S&P 500"},
                                      {"r t x", "RTX"},
                                      {"cat five e", "CAT5e"},
                                      {"Doctor Visit", "Dr. Visit"},
                                      {"For example", "E.g."},
                                      {"mister and misses x", "mr. and mrs. x"},
                                      {"seven eleven", "7-eleven"},
                                      // A capital at the start raises a small letter only.
                                      {"Seven eleven", "7-eleven"},
                                      {"The S and P five hundred rose", "The S&P 500 rose"},
                                      {"L g a eleven fifty", "LGA 1150"},
                                      {"Saint Louis", "St. Louis"},
                                      {"SAINT LOUIS", "St. LOUIS"},
                                      {"doctor and doctor", "dr. and doctor"},
                                      {"the r t x card", declines},
                                      {"a cat five e cable", declines},
                                      // Whole words only, and a title only before a name.
                                      {"doctors", declines},
                                      {"saintly", declines},
                                      {"the doctor's office", declines},
                                      {"he misses the bus", declines},
                                      {"she misses her", declines},
                                      {"call the doctor", declines},
                                      {"the doctor at noon", declines},
                                      {"ask doctor smith", "ask dr. smith"},
                                      // No title after an article, a possessive or a subject.
                                      {"call the doctor tomorrow", declines},
                                      {"she misses Sarah", declines},
                                      {"my doctor Jones and mister Brown", "my doctor Jones and mr. Brown"},
                                      {"nothing here", declines},
                                  });
}

// A punctuation name must be the whole input, in any case and with surrounding white space
// trimmed. So " Back Slash " gives a backslash, but "a period" and the plural "periods" are
// declined. Several names, such as "slash" and "forward slash", give the same mark.
TEST(SpokenPunctuationAndWords, Tables) {
    expectTable(punctuation::parse, {
                                        {"question mark", "?"},
                                        {"open parenthesis", "("},
                                        {"period", "."},
                                        {"slash", "/"},
                                        {"forward slash", "/"},
                                        {"exclamation point", "!"},
                                        {"exclamation mark", "!"},
                                        {" Back Slash ", "\\"},
                                        {"pipe", "|"},
                                        {"double quote", "\""},
                                        {"a period", declines},
                                        {"periods", declines},
                                    });
    // Single spelled letters join with the number after them ("a b c one" is abc1). A two-letter
    // word, trailing words, a lone letter and a lone number are declined. A number with
    // punctuation stuck to it is written with the mark split off by a space, as in "25 ,".
    expectTable(word::parse, {
                                 {"b twelve", "b12"},
                                 {"V eight", "V8"},
                                 {"x two", "x2"},
                                 {"a b c one", "abc1"},
                                 {"twenty five,", "25 ,"},
                                 {"minus three.", "-3 ."},
                                 {"five!", "5 !"},
                                 {"b", declines},
                                 {"bb twelve", declines},
                                 {"b twelve apples", declines},
                                 {"five", declines},
                                 {"!", declines},
                             });
}

// Quarters become "Q1 2024", eras attach as "500BC", and decades take an "s", with a two-word
// decade joined as digits ("ten twenties" is 1020s). After a month, "thirty" and "twenty first"
// read as days, while "twenty four" reads as the year 2004. "the fifth of January" puts the day
// first and keeps the month's case. Bare years pass in several spoken shapes, yet "twenty twenty"
// alone is declined, as are "the eighties", day thirty-two and a fifth quarter.
TEST(SpokenDate, Table) {
    expectTable(date::parse, {
                                 {"first quarter of twenty twenty four", "Q1 2024"},
                                 {"third quarter of nineteen ninety nine", "Q3 1999"},
                                 {"five hundred b c", "500BC"},
                                 {"nineteen eighty four a d", "1984AD"},
                                 {"two hundred bc", "200BC"},
                                 {"eighties", "80s"},
                                 {"nineteen eighties", "1980s"},
                                 {"twenty twenties", "2020s"},
                                 {"twenty one twenties", "2120s"},
                                 {"ten twenties", "1020s"},
                                 {"the fifth of January", "5 January"},
                                 {"the fifth of january twenty twenty", "5 january 2020"},
                                 {"the first of may twenty twenty", "1 may 2020"},
                                 {"March nineteen ninety", "March 1990"},
                                 {"January twenty twenty", "January 2020"},
                                 {"january twenty four", "january 2004"},
                                 {"january twenty first", "january 21"},
                                 {"January twenty first", "January 21"},
                                 {"january fifth twenty twenty", "january 5 2020"},
                                 {"january thirty", "january 30"},
                                 {"nineteen eighty four", "1984"},
                                 {"twenty twenty four", "2024"},
                                 {"twenty ten", "2010"},
                                 {"nineteen oh five", "1905"},
                                 {"nineteen o five", "1905"},
                                 {"two thousand and twenty", "2020"},
                                 {"two thousand", "2000"},
                                 {"one thousand and five", "1005"},
                                 {"eighteen twelve", "1812"},
                                 {"the eighties", declines},
                                 {"the fifth of june of twenty twenty", declines},
                                 {"january thirty two", declines},
                                 {"twenty twenty", declines},
                                 {"nineteen oh blah", declines},
                                 {"june", declines},
                                 {"fifth quarter of twenty twenty", declines},
                             });
}

// Here two numbers need no day period. The hour is padded to two digits, and "oh" or a second word
// gives the minutes ("ten oh five" is 10:05). "X to Y" subtracts X minutes from hour Y, so "five
// to ten" is 09:55. Minutes of 60 or more, "zero" before the minutes and a single number are all
// declined.
TEST(SpokenTime, AfterAWordThatAsksForATimeTwoBareNumbersAreOne) {
    expectTable(time::parse_after_time_word, {
                                                 {"one two", "01:02"},
                                                 {"eleven five", "11:05"},
                                                 {"ten thirty", "10:30"},
                                                 {"twelve fifteen", "12:15"},
                                                 {"four thirty", "04:30"},
                                                 {"seven fifty nine", "07:59"},
                                                 {"ten oh five", "10:05"},
                                                 {"four fifteen", "04:15"},
                                                 {"five to ten", "09:55"},
                                                 {"seven sixty", declines},
                                                 {"seven zero five", declines},
                                                 {"five", declines},
                                             });
}

// "to" counts back into the previous hour, wrapping one back to twelve ("quarter to one" is
// 12:45). "past" adds on and keeps a 24-hour value as it is ("half past twenty" is 20:30). A day
// period is written with dots in lower case unless both letters were capitals ("P M" gives P.M.),
// and phrases such as "in the evening" become a.m. or p.m. A spelled zone is lowered ("e s t"
// gives est), a zone said as one word keeps its case, and a word before the time, such as "Meet",
// stays. An out-of-range hour declines even with a day period ("seventy p m").
TEST(SpokenTime, Table) {
    expectTable(
        time::parse,
        {
            {"quarter past five", "05:15"},
            {"half past twelve", "12:30"},
            {"half past one a m", "01:30 a.m."},
            {"half past twenty", "20:30"},
            {"five o'clock", "05:00"},
            {"five oclock p m", "05:00 p.m."},
            {"quarter to one", "12:45"},
            {"ten to one", "12:50"},
            {"ten to five", "04:50"},
            {"twenty five to twelve", "11:35"},
            {"ten minutes to five", "04:50"},
            {"twelve fifteen p m", "12:15 p.m."},
            {"ten thirty p m", "10:30 p.m."},
            {"five thirty p m", "05:30 p.m."},
            {"five thirty P M", "05:30 P.M."},
            {"five thirty P m", "05:30 p.m."},
            {"five p m", "05:00 p.m."},
            {"seventeen e s t", "17:00 est"},
            {"five p m EST", "05:00 p.m. EST"},
            {"five p m e s t", "05:00 p.m. est"},
            {"seven in the morning", "07:00 a.m."},
            {"three in the afternoon", "03:00 p.m."},
            {"nine in the evening", "09:00 p.m."},
            {"seven in the evening e s t", "07:00 p.m. est"},
            {"Meet ten to five p m", "Meet 04:50 p.m."},
            {"eleven five p m", "11:05 p.m."},
            {"three minutes to five", "04:57"},
            {"a quarter past five", "05:15"},
            {"a quarter to three", "02:45"},
            // Two bare numbers, with any hour, are no time without a day period or a word before them that
            // asks for one: a page, a room, a price or a code may be meant.
            {"seven fifty nine", declines},
            {"five thirty", declines},
            {"ten oh five", declines},
            {"four fifteen", declines},
            {"one oh one", declines},
            {"one two", declines},
            {"eleven five", declines},
            {"four two", declines},
            {"one two p m", "01:02 p.m."},
            {"ten thirty", declines},
            {"twelve fifteen", declines},
            {"seven sixty", declines},
            {"seven oh ten", declines},
            {"seven zero five", declines},
            {"five", declines},
            {"honest", declines},
            // Number ranges are no clock times; hours and minutes stay on the clock. Bare minutes below the
            // hour read as a range unless a time is asked for ("five to ten new customers").
            {"five to ten", declines},
            {"ten to four", "03:50"},
            {"one to two", declines},
            {"two to three p m", declines},
            {"open from ten to six p m", declines},
            {"half past ninety", declines},
            {"quarter to thirty", declines},
            {"seventy p m", declines},
        });
}

// Ten digits group as 3-3-4 and seven as 3-4. A leading "one" on eleven digits is set apart with a
// space, and "plus" keeps the country code separate. "double" and "triple" repeat the next digit
// or number, and a leading "call" is dropped. Dotted readings become addresses with each group
// written as a number ("one ninety two" is 192). After "SSN", nine digits are written 3-2-4 with
// "is" between. Eight digits after "my ssn is" and a comma inside the number are declined.
TEST(SpokenTelephone, Table) {
    expectTable(telephone::parse,
                {
                    {"five five five one two one two", "555-1212"},
                    {"five five five one two three four five six seven", "555-123-4567"},
                    {"one five five five one two three four five six seven", "1 555-123-4567"},
                    {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
                    {"nine one one", "911"},
                    {"double oh seven", "007"},
                    {"triple five", "555"},
                    {"double ten", "101-0"},
                    {"plus forty four two zero seven nine four six zero zero zero zero", "+44 207-946-0000"},
                    {"plus one five five five one two three four", "+15 551-234"},
                    {"one ninety two dot one sixty eight dot zero dot one", "192.168.0.1"},
                    {"one nine two dot one six eight dot one dot one", "192.168.1.1"},
                    {"SSN one two three four five six seven eight nine", "SSN is 123-45-6789"},
                    {"my ssn is one two three four five six seven eight nine", "my ssn is 123-45-6789"},
                    {"r t x four zero nine zero", "RTX 4090"},
                    {"g t x ten eighty", "GTX 1080"},
                    {"a b c one two three", "abc 123"},
                    {"four x four", "4x4"},
                    {"model x one two", "model x12"},
                    {"r x five eight zero", "RX 580"},
                    {"h d m i two", "HDMI 2"},
                    {"two h d m i", "2HDMI"},
                    {"call five five five one two one two", "555-1212"},
                    // Numbers said as numbers only within the groups of a telephone number: never a time, a
                    // year or a count written as a group and the rest ("ten fifteen" is no 101-5).
                    {"five five five ten fifteen", "555-1015"},
                    {"five five five twelve twelve", "555-1212"},
                    {"five fifty five one two one two", "555-1212"},
                    {"one eight zero zero five five five twelve twelve", "1 800-555-1212"},
                    {"one eight hundred five five five twelve twelve", "1 800-555-1212"},
                    {"ten fifteen", declines},
                    {"ten thirty", declines},
                    {"ten twenty five", declines},
                    {"ten sixty six", declines},
                    {"twenty thirty", declines},
                    {"the train leaves at ten fifteen", declines},
                    {"the meeting is at twelve thirty", declines},
                    {"ninety nine ninety nine dollars", declines},
                    {"five five fifty one two one two", declines},
                    {"plus forty four twenty seven nine four six zero zero zero zero", declines},
                    {"one two", declines},
                    {"plus one two", declines},
                    {"one hundred", declines},
                    {"five five five, one two one two", declines},
                    {"three point one four", declines},
                    {"example dot com", declines},
                    {"my ssn is one two three four five six seven eight", declines},
                });
}

// Spoken "at", "dot", "underscore", "dash", "colon" and "slash" become their symbols, and spelled
// letters join into one word ("j a n e" is jane). Words keep their case ("X Dot Y" gives X.Y), and
// any words after an address stay as said. "e mail" joins into "email". A bare leading "dot" and a
// host containing digits are declined.
TEST(SpokenElectronic, Table) {
    expectTable(
        electronic::parse,
        {
            {"info dot desk at example dot com", "info.desk@example.com"},
            {"j a n e at gmail dot com", "jane@gmail.com"},
            {"t o p at x dot org", "t0p@x.org"},
            {"info underscore desk at x dot co dot uk", "info_desk@x.co.uk"},
            {"h t t p s colon slash slash w w w dot x dot y", "https://www.x.y"},
            {"http colon slash slash x dot y slash news", "http://x.y/news"},
            {"w w w dot example dot com", "www.example.com"},
            {"X Dot Y", "X.Y"},
            {"x dot y dot z", "x.y.z"},
            {"x dash y dot z", "x-y.z"},
            {"x dot y slash about", "x.y/about"},
            {"x dot y colon eight zero", "x.y:80"},
            {"x dot y is great", "x.y is great"},
            // A word next to a number is no part of a host.
            {"press five dot two now", declines},
            {"chapter four dot two", declines},
            {"e mail dot com", "email.com"},
            {"J dot desk", "J.desk"},
            {"info at x", declines},
            {"x123 dot y", declines},
            {"dot y", declines},
            // An address must look like one: one local unit, a domain read to its end, a known last label.
            {"we met at the cafe dot com", declines},
            {"email me at john dot smith", declines},
            {"look at this dot dot dot", declines},
            {"info at x dot y", declines},
        });
    // The domain helper is called directly on empty input and gives back an empty string.
    EXPECT_EQ(electronic::parse_domain_part_with_case(""), "");
}

}  // namespace
