/*
 * Checks the English measure, date and time readers. Each reader turns one written token into
 * spoken words, or returns an empty optional when the text is not of its kind. Most cases go
 * through expectReadings, which pairs each input with its expected reading; year words are checked
 * directly through verbalize_year. The refusals matter as much as the readings, because a token
 * one reader refuses is often the one another reader claims: "1990 s" fails as a measure but reads
 * as a decade.
 */
#include <gtest/gtest.h>

#include "TextNorm/WrittenClassCases.hpp"
#include "TextNorm/tn/en/date.hpp"
#include "TextNorm/tn/en/measure.hpp"
#include "TextNorm/tn/en/time.hpp"

namespace {

using textnorm_test::expectReadings;
namespace en = textnorm::tn::en;

TEST(WrittenMeasure, UnitsDimensionsAndRates) {
    // Unit spelling is exact: "5km" and "100kg" read, but "5m", "100g" and "5 KM" do not, and a
    // bare "C" needs a space before it. Spacing inside a token is strict too, so "10x20  m2" with
    // two spaces and "5\tm" with a tab are refused. The unit takes its singular form after one, so
    // "-1 km" says "kilometer" and "1 sq ft" says "foot".
    expectReadings(en::measure::parse, {
        {"5 m", "five meters"}, {"5m", std::nullopt}, {"5km", "five kilometers"}, {"100g", std::nullopt},
        {"100kg", "one hundred kilograms"}, {"5 KM", std::nullopt}, {"5 L", "five liters"}, {"5 l", "five liters"},
        {"1 sq ft", "one square foot"}, {"5 sq ft", "five square feet"}, {"60 km/h", "sixty kilometers per hour"},
        {"5 \u00B0C", "five degrees Celsius"}, {"5 C", "five degrees Celsius"}, {"1 \u00B0F", "one degree Fahrenheit"},
        {"5C", std::nullopt}, {"50%", "fifty percent"}, {"50 %", "fifty percent"}, {"1990 s", std::nullopt},
        {"1995 s", "one thousand nine hundred and ninety five seconds"}, {"1990s", std::nullopt},
        {"- 5 km", "minus five kilometers"}, {"-5 km", "minus five kilometers"}, {"-1 km", "minus one kilometer"},
        {"-5 million km", std::nullopt}, {"2 million km", "two million kilometers"},
        {".5 km", "zero point five kilometers"}, {"1.0 km", "one point zero kilometers"},
        {"1,000 km", "one thousand kilometers"}, {"km", std::nullopt}, {"10x20 m2", "ten by twenty square meters"},
        {"10x20  m2", std::nullopt}, {"1.5X", "one point five x"}, {"2x", std::nullopt},
        {"2.5-inch", "two point five inch"}, {"5 km/l", "five kilometers per liter"}, {"30/s", "thirty per second"},
        {"/km", std::nullopt}, {"5\tm", std::nullopt},
        // A point with no digit after it is a full stop (before: "zero point  percent", "one point  kilometers").
        {". %", std::nullopt}, {"1. km", std::nullopt}, {". km", std::nullopt}, {"1.2.3 km", "one point two three kilometers"},
    });
}

TEST(WrittenMeasure, NumbersBeyondTheLargestScaleAreSpelled) {
    // The 22-digit value is above anything the largest scale word can name, so each digit is read
    // on its own before the unit.
    EXPECT_EQ(en::measure::parse("5000000000000000000000 km"),
              "five zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
              "zero zero kilometers");
}

TEST(WrittenDate, YearsDecadesAndDates) {
    // Years split into two halves: 905 reads "nine oh five", with "oh" for a leading zero in the
    // second half, and 2015 reads "twenty fifteen". Whole thousands such as 2000 stay "two
    // thousand", while whole hundreds read 900 as "nine hundred" and 2100 as "twenty one hundred".
    EXPECT_EQ(en::date::verbalize_year(900), "nine hundred");
    EXPECT_EQ(en::date::verbalize_year(905), "nine oh five");
    EXPECT_EQ(en::date::verbalize_year(950), "nine fifty");
    EXPECT_EQ(en::date::verbalize_year(2000), "two thousand");
    EXPECT_EQ(en::date::verbalize_year(2100), "twenty one hundred");
    EXPECT_EQ(en::date::verbalize_year(2015), "twenty fifteen");
    // In slash dates the month comes first unless the first field cannot be a month. So
    // "05/13/2024" is May 13th, "13/05/2024" is the 13th of May, and "13/13/2024" fails both
    // orders; day-first dates add "the ... of". A bare number is a year only in some cases: "1984"
    // and "2005" read, but "2000" and "999" do not.
    expectReadings(en::date::parse, {
        {"1990s", "nineteen nineties"}, {"2000s", "two thousands"}, {"1900s", "nineteen hundreds"},
        {"2010s", "twenty tens"}, {"'90s", "nineties"}, {"90s", "nineties"}, {"10s", "tens"}, {"00s", std::nullopt},
        {"1990 s", "nineteen nineties"}, {"1990's", std::nullopt}, {"'s", std::nullopt},
        {"January 5, 2024", "january fifth, twenty twenty four"},
        {"January 5 2024", "january fifth twenty twenty four"}, {"Jan. 5th", "january fifth"},
        {"5 January 2024", "the fifth of january twenty twenty four"},
        {"5-Jan-2024", "the fifth of january twenty twenty four"},
        {"5th January, 2024", "the fifth of january, twenty twenty four"},
        {"the 5th January 2024", "the fifth of january twenty twenty four"}, {"Sept. 3", "september third"},
        {"January 2024", std::nullopt}, {"January 5, 24", std::nullopt},
        {"2024-01-05", "january fifth twenty twenty four"}, {"01/05/24", "january fifth twenty four"},
        {"1/5/05", "january fifth zero five"}, {"05/13/2024", "may thirteenth twenty twenty four"},
        {"13/05/2024", "the thirteenth of may twenty twenty four"}, {"13.05.2024", "the thirteenth of may twenty twenty four"},
        {"13/13/2024", std::nullopt}, {"32/01/2024", std::nullopt}, {"01/05/2024/1", std::nullopt},
        {"3Q2024", "the third quarter of twenty twenty four"}, {"1Q 24", "the first quarter of twenty four"},
        {"Q3 2024", std::nullopt}, {"500 BC", "five hundred BC"}, {"1066 a.d.", "ten sixty six AD"},
        {"44 bc", "forty four BC"}, {"2024 AD", "twenty twenty four AD"}, {"1984", "nineteen eighty four"},
        {"1905", "nineteen oh five"}, {"2005", "two thousand five"}, {"2000", std::nullopt}, {"999", std::nullopt},
    });
}

TEST(WrittenTime, ClockTimesMarkersAndZones) {
    // A time with a seconds field reads as hours, minutes and seconds, with singular units for
    // one. "24:00", "3:60" and a fourth field are refused, and a marker or zone with no minutes,
    // as in "3 est", is no time.
    expectReadings(en::time::parse, {
        {"3:05", "three oh five"}, {"3:00", "three o'clock"}, {"3:00 pm", "three PM"}, {"15:30", "fifteen thirty"},
        {"0:05", "zero oh five"}, {"1:02:03", "one hour two minutes and three seconds"},
        {"10:30:00", "ten hours thirty minutes and zero seconds"}, {"1:01:01", "one hour one minute and one second"},
        {"7 am", "seven AM"}, {"3.30 p.m.", "three thirty PM"}, {"3.00 pm", "three PM"},
        {"3:45 pm est", "three forty five PM EST"}, {"3:30pm", "three thirty PM"}, {"3:30 P.M.", "three thirty PM"},
        {"7:00 AM UTC", "seven AM UTC"}, {"7:00 utc", "seven o'clock UTC"}, {"15:00 pm", "fifteen PM"},
        {"25:00", std::nullopt}, {"3:60", std::nullopt}, {"1:02:60", std::nullopt}, {"24:00", std::nullopt},
        {"3", std::nullopt}, {"3 est", std::nullopt}, {"am", std::nullopt}, {"3:", std::nullopt},
        {"1:2:3:4", std::nullopt},
    });
}

}  // namespace
