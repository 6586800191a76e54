// Spoken-form sentences and expressions through the C interface, as the library's callers use it.

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "TextNorm/lib/c_interface.h"

namespace {

using SentenceTable = std::vector<std::pair<std::string, std::string>>;

// Turns a string returned by the library into a std::string and hands the buffer back through
// nemo_free_string, so no test leaks or frees it twice; the pointer must not be used after this
// call.
std::string take(char* owned) {
    // A null result becomes the text "<NULL>" and is not freed. Tests can then compare against
    // that text instead of reading a null pointer, and a failed call shows up readably in a
    // failure message.
    if (owned == nullptr) return "<NULL>";
    std::string out(owned);
    // The copy into out is made before the free, so the returned string does not point into
    // released memory.
    nemo_free_string(owned);
    return out;
}

// Fixture for every test below. The rule calls take no handle, so added rules live in state shared
// by all calls. Clearing them on both sides keeps the rule added in OptionsChooseTheReadings out
// of every other test, whatever order the tests run in.
class SpokenSentences : public testing::Test {
  protected:
    // Clearing before each test also discards rules left by any earlier code in the same process,
    // not only by these tests.
    void SetUp() override { nemo_clear_rules(); }
    void TearDown() override { nemo_clear_rules(); }

    // Runs each spoken/written pair through the sentence interface. EXPECT_EQ rather than
    // ASSERT_EQ lets every row of a table report its own failure in a single run, and the streamed
    // spoken text names the failing row.
    static void expectSentences(const SentenceTable& table) {
        for (const auto& [spoken, written] : table) {
            // Each result is taken and freed at once, so the table's rows never share or hold a
            // library buffer.
            EXPECT_EQ(take(nemo_normalize_sentence(spoken.c_str())), written)
                << "spoken: \"" << spoken << '"';
        }
    }
};

// One sentence per class: money, measure, date, time, temperature, percent, fraction, cardinal,
// ordinal, address, abbreviation and punctuation. The last row has no number word and must come
// back unchanged. For example "twenty five dollars and fifty cents" must merge into the single
// amount $25.50.
TEST_F(SpokenSentences, EachClassInASentence) {
    expectSentences({
        {"we paid twenty five dollars and fifty cents for three point five kilograms of apples",
         "we paid $25.50 for 3.5 kg of apples"},
        {"i was born on january twenty first nineteen ninety", "i was born on january 21 1990"},
        {"the meeting is at ten thirty p m on march third", "the meeting is at 10:30 p.m. on march 3"},
        {"it was minus ten degrees celsius at quarter past seven", "it was -10 °C at 07:15"},
        {"she scored ninety five percent in the first quarter of twenty twenty four",
         "she scored 95 % in the Q1 2024"},
        {"we need two thirds of the vote", "we need 2/3 of the vote"},
        {"I have one hundred twenty three apples", "I have 123 apples"},
        {"he was the first, and she was second!", "he was the 1st, and she was 2nd!"},
        {"write to info at example dot org today", "write to info@example.org today"},
        {"the s and p five hundred rose", "the S&P 500 rose"},
        {"ask misses jones and mister brown", "ask mrs. jones and mr. brown"},
        {"question mark", "?"},
        {"Hello, (world)! one two three", "Hello, (world)! 123"},
        {"the cat sat on the mat", "the cat sat on the mat"},
    });
}

// Each row pins a reading of a span that touches its neighbours. "he misses the bus" keeps
// "misses" because no name follows it. "from one to two" stays a range, yet the same pair before
// "p m" becomes "1 to 02:00 p.m.", where only the right-hand number takes the time word.
TEST_F(SpokenSentences, ReadingsThatWereWrongComeOutSound) {
    expectSentences({
        // Whole words, and a title only before a name; a phrase does not claim the span around it.
        {"he misses the bus", "he misses the bus"},
        {"the doctors said the doctor visit went well and cost five dollars",
         "the doctors said the doctor visit went well and cost $5"},
        {"I need to see a doctor soon, she misses Sarah", "I need to see a doctor soon, she misses Sarah"},
        {"Doctor Visit with saint Louis", "Dr. Visit with st. Louis"},
        {"visit w w w dot example dot com for example", "visit www.example.com e.g."},
        // A range of numbers is no clock time; a clock time still is.
        {"from one to two", "from 1 to 2"},
        {"the meeting runs from one to two p m", "the meeting runs from 1 to 02:00 p.m."},
        {"we start at ten to five", "we start at 04:50"},
        {"the shop is open from ten to six", "the shop is open from 10 to 6"},
        {"we open from ten to six p m", "we open from 10 to 06:00 p.m."},
        {"the train leaves at eleven five", "the train leaves at 11:05"},
        // " at " before " dot " is an address only when it looks like one.
        {"we met at the cafe dot com", "we met at the cafe.com"},
        {"visit us at example dot com today", "visit us at example.com today"},
        {"email me at john dot smith at gmail dot com please", "email me at john.smith@gmail.com please"},
        {"visit example dot com for five dollars", "visit example.com for $5"},
        // Money and numbers.
        {"it costs one thousand two hundred dollars", "it costs $1200"},
        {"a refund of one hundred fifty cents", "a refund of $1.50"},
        {"growth was one point twenty five percent", "growth was 1.25 %"},
        {"the one thousand one hundredth visitor", "the 1100th visitor"},
        {"between five and six people", "between 5 and 6 people"},
        {"Room twelve and room five", "Room 12 and room 5"},
        {"one hundred and five people and a dog", "105 people and a dog"},
        {"it's a twenty minute walk, a hundred meters", "it's a 20 minute walk, 100 m"},
    });
}

// A spoken number is summed across all its scale words. For example "two billion three million" is
// 2,000,000,000 + 3,000,000 = 2003000000. "five million people", with no smaller part after the
// scale word, keeps the word "million". Whole numbers side by side, such as "twenty one twenty
// two", stay apart.
TEST_F(SpokenSentences, ASpokenNumberOfAnyLengthIsOneNumber) {
    expectSentences({
        {"i have one hundred and twenty three apples", "i have 123 apples"},
        {"one million two hundred thousand three hundred forty", "1200340"},
        {"we counted two thousand three hundred and forty five votes", "we counted 2345 votes"},
        {"nine hundred ninety nine thousand nine hundred ninety nine people", "999999 people"},
        {"three sextillion five quintillion", "3005000000000000000000"},
        {"it was a hundred and one degrees", "it was 101 degrees"},
        // A number that ends in a scale word is no count of that scale when a larger one comes before.
        {"two billion three million people", "2003000000 people"},
        {"one million two hundred thousand", "1200000"},
        {"nine hundred ninety nine trillion nine hundred ninety nine billion", "999999000000000"},
        {"five million people", "5 million people"},
        // Numbers side by side stay apart rather than add up.
        {"twenty one twenty two twenty three", "21 22 23"},
        {"five apples and six pears", "5 apples and 6 pears"},
    });
}

// A two-word count before "hundred" multiplies. "thirty five hundred" is 35 × 100 = 3500, and
// "ninety nine hundred ninety nine" is 9900 + 99 = 9999. After "thousand", such a count starts a
// new number, so "two thousand thirty five hundred" gives "2000 3500" and not a sum.
TEST_F(SpokenSentences, ACountOfHundredsSaidWithTwoWordsIsOneNumber) {
    expectSentences({
        {"thirty five hundred people came", "3500 people came"},
        {"twenty one hundred", "2100"},
        {"ninety nine hundred", "9900"},
        {"ninety nine hundred ninety nine", "9999"},
        {"we invited twenty one hundred and five guests", "we invited 2105 guests"},
        {"minus thirty five hundred", "-3500"},
        {"it cost forty five hundred dollars", "it cost $4500"},
        {"it weighs twenty one hundred grams", "it weighs 2100 g"},
        {"the twenty one hundredth visitor", "the 2100th visitor"},
        {"twelve hundred people", "1200 people"},
        // Such a count opens a number; later in one it is the start of the next.
        {"one thousand nineteen hundred", "1000 1900"},
        // A scale word takes the number word right before it, a two-word count included.
        {"call one eight hundred", "call 1 800"},
        {"two thousand thirty five hundred", "2000 3500"},
        {"one thousand twenty one hundred", "1000 2100"},
    });
}

// Two tens-style words read as a year: "nineteen" and "eighty four" give 19|84 = 1984. Where the
// pair comes before something it could count, only a word that asks for a year, such as "in" or
// "by", keeps the year reading. "ten fifteen" alone is left as said, but after "leaves" it is the
// time 10:15.
TEST_F(SpokenSentences, TwoTensWordsAreAYearNotASum) {
    expectSentences({
        {"in twenty thirty we will see", "in 2030 we will see"},
        {"twenty twenty was a hard year", "2020 was a hard year"},
        {"in twenty twenty one we met", "in 2021 we met"},
        {"back in twenty ten", "back in 2010"},
        {"i was born in nineteen eighty four", "i was born in 1984"},
        {"the year nineteen ninety nine was great", "the year 1999 was great"},
        {"back in ten sixty six", "back in 1066"},
        {"since twenty fifteen", "since 2015"},
        {"twenty fifteen was good", "2015 was good"},
        {"the summer of nineteen sixty nine", "the summer of 1969"},
        // After a word that asks for a year, a year of the centuries people mostly speak of.
        {"in twenty twenty people lost their jobs", "in 2020 people lost their jobs"},
        {"in twenty twenty one people came", "in 2021 people came"},
        {"by twenty thirty emissions must fall", "by 2030 emissions must fall"},
        // A pair that is no range says the same before a word ending in "s": a year, or one count.
        {"twenty twenty brings change", "2020 brings change"},
        {"nineteen eighty four marks the start", "1984 marks the start"},
        {"the twenty twenty results", "the 2020 results"},
        {"nineteen ninety prices were low", "1990 prices were low"},
        {"nineteen eighty people came", "1980 people came"},
        // The century ten past every clock minute, or where a year is asked for; else a time or left as said.
        {"ten sixty six was a year", "1066 was a year"},
        {"ten fifteen", "ten fifteen"},
        {"the train leaves ten fifteen", "the train leaves 10:15"},
        {"i have ten fifteen minute breaks", "i have ten fifteen minute breaks"},
    });
}

// Before a noun the pair would count ("people", "days", units), two tens words are two numbers,
// and a unit turns only the second: "twenty thirty dollars" gives "20 $30". A pair that is no
// range, such as "twelve fifty meters", joins into 1250.
TEST_F(SpokenSentences, APairBeforeWhatItCountsIsTwoNumbers) {
    expectSentences({
        {"sixty seventy people came", "60 70 people came"},
        {"we expect twenty thirty people", "we expect 20 30 people"},
        {"twenty twenty one people came", "20 21 people came"},
        {"in sixty seventy days", "in 60 70 days"},
        {"in twenty thirty minutes", "in 20 30 minutes"},
        {"in ten fifteen minutes", "in 10 15 minutes"},
        {"it was twenty thirty dollars", "it was 20 $30"},
        {"it is sixty seventy kilometers away", "it is 60 70 km away"},
        {"about thirty forty percent agreed", "about 30 40 % agreed"},
        {"she ran ten fifteen kilometers", "she ran 10 15 km"},
        {"we need two three hours", "we need 2 3 h"},
        {"we waited in line two three hours", "we waited in line 2 3 h"},
        {"we need to build sixty seventy units", "we need to build 60 70 units"},
        // A pair that is no range is one amount.
        {"it costs nineteen ninety nine dollars", "it costs $1999"},
        {"it is twelve fifty meters long", "it is 1250 m long"},
        {"twenty twenty point five", "2020.5"},
    });
}

// A currency word makes the pair one amount. "ninety nine ninety nine dollars" is dollars and
// cents, $99.99. A number word right before "five dollar" counts notes, so "eleven five dollar
// notes" keeps 11 apart from $5.
TEST_F(SpokenSentences, AnAmountOrAQuantityIsOneNumberNeverASum) {
    expectSentences({
        {"ninety nine ninety nine dollars", "$99.99"},
        {"he bought eleven five dollar notes", "he bought 11 $5 notes"},
        {"the car cost twenty thirty thousand dollars", "the car cost 20 $30000"},
        {"it took one eight hundred meters", "it took 1 800 m"},
        {"zero dollars", "$0"},
        {"we need twenty five hundred and forty two dollars", "we need $2542"},
    });
}

// Telephone groups run 3-3-4. In "eight hundred five five five one two one two", "eight hundred"
// is the group 800, then 555 and 1212, joined by hyphens. "twelve hundred" fills a four-digit
// group as 1200. "five five five one hundred" gives 100, which is no four-digit group, so the
// result is "555 100" with no hyphen.
TEST_F(SpokenSentences, TelephoneNumbersMaySayAGroupAsANumber) {
    expectSentences({
        {"call one eight hundred five five five zero one nine nine", "call 1 800-555-0199"},
        {"my number is eight hundred five five five one two one two", "my number is 800-555-1212"},
        {"call nine hundred two one two three four five six", "call 900-212-3456"},
        {"dial five five five twelve hundred", "dial 555-1200"},
        {"dial five five five two thousand", "dial 555-2000"},
        {"call one eight hundred five five five twelve twelve", "call 1 800-555-1212"},
        {"my number is five five five twelve twelve", "my number is 555-1212"},
        {"five five five fifty five fifty five", "555-5555"},
        {"fifty five fifty five", "fifty five fifty five"},
        {"call one eight hundred flowers", "call 1 800 flowers"},
        // Only where a telephone number has a group: no sum, no stray group.
        {"we sold five hundred two three four copies", "we sold 502 34 copies"},
        {"five five five one hundred", "555 100"},
        // A run is read whole, never up to a telephone number's length and the rest.
        {"two hundred three four five six seven", "203 4567"},
    });
}

// Two bare numbers become hh:mm only next to a time word such as "at", "until", "p m" or a
// following "bus" or "meeting". Hours are written with two digits, so "four thirty" becomes 04:30.
// Without such a word the pair is left as said, joined into an identifier ("page four fifteen"
// gives 415), or split before a counted noun.
TEST_F(SpokenSentences, TwoBareNumbersAreATimeOnlyWithATimeWord) {
    expectSentences({
        {"at four thirty", "at 04:30"},
        {"four thirty pm", "04:30 p.m."},
        {"the bus leaves at four oh two", "the bus leaves at 04:02"},
        {"we meet at four two", "we meet at 04:02"},
        {"meet me at ten fifteen", "meet me at 10:15"},
        {"wait until eleven five", "wait until 11:05"},
        {"it starts at one two p m", "it starts at 01:02 p.m."},
        {"Can we push the call to four fifteen?", "Can we push the call to 04:15?"},
        {"let's meet at a quarter to three", "let's meet at 02:45"},
        {"let's meet on march third at two thirty pm", "let's meet on march 3 at 02:30 p.m."},
        {"the flight is at six forty five in the morning", "the flight is at 06:45 a.m."},
        {"it's ten to four", "it's 03:50"},
        {"the time is four fifteen", "the time is 04:15"},
        {"we seat up to two fifty people", "we seat up to two fifty people"},
        // Without one, any hour: a page, a room, a price or a code may be meant.
        {"turn to page four fifteen", "turn to page 415"},
        {"four fifteen people came", "four fifteen people came"},
        {"i bought two twelve packs", "i bought 2 12 packs"},
        {"a coffee is three fifty", "a coffee is three fifty"},
        {"about four fifteen", "about four fifteen"},
        {"it weighs four fifteen", "it weighs four fifteen"},
        {"it is a nine eleven call", "it is a nine eleven call"},
        // "to" asks for a time said as the clock shows it, and not before what a count counts, nor in a
        // range of numbers; a lone digit before what it counts is a count after any time word.
        {"I talked to two three people", "I talked to 2 3 people"},
        {"I talked to ten fifteen people", "I talked to 10 15 people"},
        {"compared to two three years ago", "compared to 2 3 years ago"},
        {"pages two twelve to two fifteen", "pages two twelve to two fifteen"},
        {"after two three days", "after 2 3 days"},
        {"at about five fifteen", "at about 05:15"},
        {"meet at eleven forty five", "meet at 11:45"},
        {"lunch is at twelve thirty", "lunch is at 12:30"},
        {"by twenty thirty", "by 2030"},
        {"the store opens nine thirty", "the store opens 09:30"},
        {"catch the five thirty bus", "catch the 05:30 bus"},
        {"the nine forty five meeting moved", "the 09:45 meeting moved"},
        {"the seven twelve train was late", "the 07:12 train was late"},
        {"the nine eleven call", "the nine eleven call"},
        {"the eleven thirty meeting is cancelled", "the 11:30 meeting is cancelled"},
        {"the nine fifteen meetings moved", "the 09:15 meetings moved"},
        {"we had five ten meetings", "we had 5 10 meetings"},
        {"the twelve twelve train", "the 12:12 train"},
        {"the nineteen fifty movie", "the 1950 movie"},
        {"it's five to ten", "it's 09:55"},
        {"press q two times", "press q 2 times"},
        {"we expect five to ten new customers", "we expect 5 to 10 new customers"},
        {"exit twelve fifteen is closed", "exit 1215 is closed"},
        {"flight eleven forty five was late", "flight 1145 was late"},
    });
}

// A label word such as room, bus, flight, code or model joins the digits after it into one
// identifier: "one oh four" is 1, 0, 4, giving 104. After "at", a street name following the pair
// makes a house number. "on main street" after the pair, or no street at all, keeps the time
// reading.
TEST_F(SpokenSentences, ANumberAfterALabelOrBeforeAStreetIsOneIdentifier) {
    expectSentences({
        {"room four twelve is free", "room 412 is free"},
        {"take bus three forty to the station", "take bus 340 to the station"},
        {"we are in room five twenty", "we are in room 520"},
        {"the model is a seven forty seven", "the model is a 747"},
        {"flight seven forty seven", "flight 747"},
        {"i took math one oh one in college", "i took math 101 in college"},
        {"meet me in room one oh four", "meet me in room 104"},
        {"the bus number is one forty two", "the bus number is 142"},
        {"we are in room ten fifteen", "we are in room 1015"},
        {"my code is four two", "my code is 42"},
        {"my extension is four two", "my extension is 42"},
        {"the code is one two", "the code is 12"},
        {"model x one two", "model x 12"},
        {"room seven eleven", "room 711"},
        // A house number: at the address, not at a time.
        {"our office is at one twenty three main street", "our office is at 123 main street"},
        {"the office is at two fifty five market street", "the office is at 255 market street"},
        {"she lives at two forty east forty second street", "she lives at 240 east 42nd street"},
        {"we meet at five thirty on main street", "we meet at 05:30 on main street"},
        // A time before words that are no street's name, or at a quarter hour where no place is asked for.
        {"at four fifteen everyone drive home", "at 04:15 everyone drive home"},
        {"let's meet at five thirty tomorrow drive safe", "let's meet at 05:30 tomorrow drive safe"},
        {"at a quarter to three everyone drive home", "at 02:45 everyone drive home"},
        {"at nine thirty wall street opens", "at 09:30 wall street opens"},
        {"the office is at ten fifteen main street", "the office is at 1015 main street"},
        {"we moved to four fifty market street", "we moved to 450 market street"},
    });
}

// Fixed sayings keep their written form ("fifty fifty" becomes 50/50). Prices need a currency
// word. A digit before "N dollar" plus a plural noun counts items, while "a", "the" or "an" with a
// singular noun makes one price, so "a two fifty dollar fee" gives $250. Scores and heights stay
// as words.
TEST_F(SpokenSentences, PairsThatAreNeitherYearsNorSums) {
    expectSentences({
        // Sayings in their usual written form.
        {"that's a fifty fifty chance", "that's a 50/50 chance"},
        {"we have a twenty four seven support line", "we have a 24/7 support line"},
        // A price said in two parts is one amount; without a currency nothing tells a price from a time
        // or a number.
        {"ninety nine ninety nine dollars", "$99.99"},
        {"it costs forty nine oh five dollars", "it costs $49.05"},
        {"it costs nine ninety nine a month", "it costs nine ninety nine a month"},
        {"it costs four twenty five dollars", "it costs $425"},
        {"it costs twelve fifty", "it costs 1250"},
        {"it costs ten thirty dollars", "it costs $1030"},
        // Before what it counts a digit is no hundreds of the amount after it.
        {"we need four twenty five dollar tickets", "we need 4 $25 tickets"},
        {"I have two twenty dollar bills", "I have 2 $20 bills"},
        {"we bought three five dollar coffees", "we bought 3 $5 coffees"},
        {"five ten dollar bills", "5 $10 bills"},
        // One thing has one price: "a", "the" and a singular noun.
        {"a two fifty dollar fee", "a $250 fee"},
        {"the three fifty dollar coffee", "the $350 coffee"},
        {"an eight fifty dollar lunch", "an $850 lunch"},
        // A score or a height is left as said; a range before what it counts is two numbers.
        {"the score was three two", "the score was three two"},
        {"they won three one", "they won three one"},
        {"he is six two and weighs two hundred pounds", "he is six two and weighs 200 pounds"},
        {"the score was three to two", "the score was 3 to 2"},
        {"we need two three weeks", "we need 2 3 weeks"},
        {"it's a two three hour drive", "it's a 2 3 h drive"},
        {"seven eleven thirteen are primes", "7 11 13 are primes"},
        {"the winning numbers are four eight fifteen sixteen twenty three forty two",
         "the winning numbers are 4 8 15 16 23 42"},
        {"plus forty four two zero seven nine four six zero zero zero zero", "+ 44 207-946-0000"},
        {"they won one oh five ninety eight", "they won 105 98"},
        {"pick one two or three", "pick 1 2 or 3"},
        {"ages twenty five thirty and forty", "ages 25 30 and 40"},
        {"we got ninety ninety five and eighty eight", "we got 90 95 and 88"},
        {"ninety nine ninety nine and ninety nine ninety nine",
         "ninety nine ninety nine and ninety nine ninety nine"},
        {"between four fifteen and five", "between four fifteen and 5"},
        {"read pages ten eleven and twelve", "read pages 10 11 and 12"},
        {"we have twenty four seven three sixty five support", "we have 24/7/365 support"},
        {"the price went from four fifty to five fifty", "the price went from four fifty to five fifty"},
        {"the winning numbers were seven eleven", "the winning numbers were seven eleven"},
        {"we stopped at the seven eleven", "we stopped at the 7-eleven"},
        {"the release is planned for q three twenty twenty six", "the release is planned for Q3 2026"},
        {"his number is double five one two", "his number is 5512"},
        {"she rolled double six one more time", "she rolled double 6 1 more time"},
        {"we need twenty one more chairs", "we need 21 more chairs"},
    });
}

// A hyphenated number word is split into its parts before reading, so "Thirty-five hundred" reads
// like "thirty five hundred" and gives 3500. Hyphenated words that are not wholly number words,
// such as "thirty-five-year-old", are left untouched.
TEST_F(SpokenSentences, HyphenatedNumbersReadAsTheirWords) {
    expectSentences({
        {"Thirty-five hundred people came.", "3500 people came."},
        {"About twenty-one hundred tickets were sold.", "About 2100 tickets were sold."},
        {"We have two hundred thirty-four thousand users.", "We have 234 thousand users."},
        {"The price is sixty-five thousand dollars.", "The price is $65000."},
        {"We need forty-two thousand five hundred euros.", "We need 42500 euros."},
        {"We had twenty-five people", "We had 25 people"},
        {"ninety-nine dollars", "$99"},
        {"the twenty-first of March", "21 March"},
        // Other hyphenated words stay as written.
        {"a one-on-one with twenty-somethings", "a one-on-one with twenty-somethings"},
        {"a thirty-five-year-old", "a thirty-five-year-old"},
    });
}

// "point" or "dot" between three or more parts joins them with periods into one dotted string. A
// group may itself be a two-word number, so "one ninety two" is 192. Two parts before "percent" or
// a scale word stay a decimal, as in 12.5 % and $3.2 million.
TEST_F(SpokenSentences, PartsSaidWithPointAreOneVersionOrAddress) {
    expectSentences({
        {"we're on version two point three point one", "we're on version 2.3.1"},
        {"upgrade to version one point two point three", "upgrade to version 1.2.3"},
        {"the ip is ten point zero point zero point one", "the ip is 10.0.0.1"},
        {"install node eighteen point seventeen point one", "install node 18.17.1"},
        {"the ip is one ninety two point one sixty eight point one point one", "the ip is 192.168.1.1"},
        {"the ip is one ninety two dot one sixty eight dot zero dot one", "the ip is 192.168.0.1"},
        {"see rule one dot two dot three", "see rule 1.2.3"},
        {"we're on version two dot oh dot one", "we're on version 2.0.1"},
        {"we're on version two point oh point one", "we're on version 2.0.1"},
        {"revenue was up twelve point five percent year over year", "revenue was up 12.5 % year over year"},
        {"we spent about three point two million dollars on marketing",
         "we spent about $3.2 million on marketing"},
    });
}

// Common phrasings: digit-run phone numbers, dollars-and-cents, decades ("nineteen nineties"
// becomes 1990s), "and a half" as .5, and dates reordered to day-month. Where "one", "second" or
// "third" stands for a person, a moment or a share, it stays a word. Next to a counted noun or a
// number it becomes digits.
TEST_F(SpokenSentences, EverydaySentences) {
    expectSentences({
        {"call me at four one five five five five two three nine eight", "call me at 415-555-2398"},
        {"the new price is twelve dollars and ninety nine cents", "the new price is $12.99"},
        {"it happened in the nineteen nineties", "it happened in the 1990s"},
        {"Twenty five people came. Thirty left.", "25 people came. 30 left."},
        {"we raised one hundred fifty thousand euros", "we raised 150 thousand euros"},
        {"we have ten thousand users", "we have 10 thousand users"},
        {"growth was four and a half percent", "growth was 4.5 %"},
        {"the twenty first of june twenty twenty five", "21 june 2025"},
        {"we meet at twenty one hundred hours", "we meet at 2100 h"},
        {"it weighs two and a half kilograms", "it weighs 2.5 kg"},
        {"One and a half percent, plus tax.", "1.5 %, + tax."},
        {"two and a half million dollars", "$2.5 million"},
        // Words that a number word stands in for a person, a thing or a span of time.
        {"No one knows yet.", "No one knows yet."},
        {"one of us should go", "one of us should go"},
        {"only one of five candidates passed", "only 1 of 5 candidates passed"},
        {"one of the three vendors replied", "1 of the 3 vendors replied"},
        {"chapter one of the book", "chapter 1 of the book"},
        {"wait a second", "wait a second"},
        {"give me a second to think", "give me a second to think"},
        {"we need a second opinion", "we need a 2nd opinion"},
        {"it runs at thirty frames per second", "it runs at 30 frames per second"},
        {"about a third of users churned", "about a third of users churned"},
        {"add two and a third cups", "add 2 and a third cups"},
        {"she came in a third time", "she came in a 3rd time"},
        {"two thirds of the team agreed", "2/3 of the team agreed"},
    });
}

// A dotted number inside a sentence keeps its neighbouring words separate. A trailing "dot" with
// nothing after it stays as a lone ".", and "one hundred dot five" keeps three tokens, "100 . 5".
// Spelled letters joined by dots make a host name, so "w three dot org" gives w3.org.
TEST_F(SpokenSentences, WordsAroundADictatedNumberStayApart) {
    expectSentences({
        {"i read chapter four dot two yesterday", "i read chapter 4.2 yesterday"},
        {"press five dot two now", "press 5.2 now"},
        {"see chapter twelve dot three today", "see chapter 12.3 today"},
        {"see section three dot one dot four", "see section 3.1.4"},
        {"version two dot oh is out", "version 2.0 is out"},
        {"the server is one ninety two dot one sixty eight dot zero dot one now",
         "the server is 192.168.0.1 now"},
        {"visit example dot com two times", "visit example.com 2 times"},
        // No word is dropped and no scale word read as digits.
        {"it has two dot five million users", "it has 2.5 million users"},
        {"see section four dot two dot", "see section 4.2 ."},
        {"one hundred dot five", "100 . 5"},
        {"open h t t p s colon slash slash example dot com slash page two",
         "open https://example.com/page 2"},
        // Addresses keep their parts together.
        {"visit example dot com today", "visit example.com today"},
        {"go to w three dot org now", "go to w3.org now"},
        {"visit www dot site one dot com", "visit www.site1.com"},
        {"visit abc one dot net today", "visit abc1.net today"},
        {"send it to john dot smith at example dot com", "send it to john.smith@example.com"},
    });
}

// Single spoken digits collect into one string. Leading zeros are kept ("oh oh seven" gives 007),
// and "double five" writes the digit twice. Runs of phone length are then grouped 3-3-4 with
// hyphens.
TEST_F(SpokenSentences, ARunOfSpokenDigitsIsOneDigitString) {
    expectSentences({
        {"call five five five one two one two now", "call 555-1212 now"},
        {"my number is five five five one two three four five six seven", "my number is 555-123-4567"},
        {"dial one eight zero zero five five five one two one two", "dial 1 800-555-1212"},
        {"call double five five one two one two", "call 555-1212"},
        {"the zip is nine four one zero five", "the zip is 94105"},
        {"the code is oh oh seven one two three four five", "the code is 00712345"},
    });
}

// The three integer arguments after the text switch readings. The expectations here show what each
// value does; the test does not name the arguments.
TEST_F(SpokenSentences, OptionsChooseTheReadings) {
    const char* pair = "we took seven forty seven";
    EXPECT_EQ(take(nemo_normalize_sentence(pair)), "we took seven forty seven");
    // With the first argument set to 1, the bare pair "seven forty seven" joins into 747. The
    // default call on the line above leaves it as words.
    EXPECT_EQ(take(nemo_normalize_sentence_with_options(pair, 1, 0, 0)), "we took 747");
    // Both readings read a run of digits whole.
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("one two three four five", 1, 0, 0)), "12345");
    // A run of single digits collapses to "12345" under the default call and under the first
    // option alike.
    EXPECT_EQ(take(nemo_normalize_sentence("one two three four five")), "12345");
    EXPECT_EQ(take(nemo_normalize_sentence("he came second")), "he came 2nd");
    // With the third argument set to 1, "second" after a verb stays a word, unlike the default
    // call above, which writes 2nd.
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("he came second", 0, 0, 1)), "he came second");
    // The same option still reads a date ordinal: "the second of may" becomes "2 may", losing
    // "the" and "of".
    EXPECT_EQ(take(nemo_normalize_sentence_with_options("the second of may", 0, 0, 1)), "2 may");
    // A custom rule outranks every class.
    nemo_add_rule("twenty five", "XXV");
    // The rule added just before this call rewrites the bare "twenty five" to XXV, while "twenty
    // five dollars" is still read as the amount $25.
    EXPECT_EQ(take(nemo_normalize_sentence("twenty five dollars then twenty five")), "$25 then XXV");
}

// Builds a long sentence and normalises it twice, changing only the second option argument, to
// check that a very large value gives the same text as 64.
TEST_F(SpokenSentences, AHugeSpanReadsAsAWideOne) {
    std::string sentence;
    // Each piece is 46 characters including its trailing space, so 60 pieces give 2760 characters.
    for (int i = 0; i < 60; ++i) sentence += "we met at ten to five and paid twenty dollars ";
    const std::string wide = take(nemo_normalize_sentence_with_options(sentence.c_str(), 0, 64, 0));
    // 4000000000u is written unsigned because it exceeds the largest signed 32-bit int.
    const std::string huge = take(nemo_normalize_sentence_with_options(sentence.c_str(), 0, 4000000000u, 0));
    EXPECT_EQ(huge, wide);
    // The first 44 output characters cover one full piece plus the next "we met at 04:50". This
    // shows each piece reads alike and the boundary between pieces does not merge "dollars" into
    // the next number.
    EXPECT_EQ(wide.substr(0, 44), "we met at 04:50 and paid $20 we met at 04:50");
}

// Concatenates piece the given number of times. A count of zero or less yields an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Each piece is repeated 100000 times, and every result must arrive within a fixed bound of the
// clock read around the call.
TEST_F(SpokenSentences, LongHostileTextTakesLinearTime) {
    // Each of these made a class of the expression normaliser rescan or re-read the rest of the text at
    // every word (the sentence driver offers the classes short spans only).
    for (const std::string piece : {"doctor the ", "twenty hundred ", "mister them "}) {
        // For "doctor the " that is 11 × 100000 = 1.1 million characters in one call.
        const std::string text = repeat(piece, 100000);
        const auto start = quillet::test::threadProcessorSeconds();
        // Only a non-null result is required. The text itself is not checked.
        EXPECT_NE(take(nemo_normalize(text.c_str())), "<NULL>");
        // Twenty seconds for about a million characters is far above linear cost, yet small enough
        // that cost growing with the square of the text fails. The piece is printed so the slow
        // one is named.
        EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 20.0) << piece;
    }
}

// Times one text and then a text four times as long, and bounds the ratio rather than an absolute
// time, so the check holds on fast and slow machines.
TEST_F(SpokenSentences, HyphenatedNumbersInALongSentenceTakeLinearTime) {
    // Every span once looked up the words of each hyphenated number by a walk over all of them: four
    // times the text took about ten times as long.
    const auto seconds = [](int pieces) {
        // Each piece is 14 characters, so 6000 pieces give 84000 characters and 24000 give 336000.
        const std::string text = repeat("twenty-one xq ", pieces);
        const auto start = quillet::test::threadProcessorSeconds();
        const std::string written = take(nemo_normalize_sentence(text.c_str()));
        const double used = quillet::test::threadProcessorSeconds() - start;
        // The prefix check shows the hyphenated number was actually read as 21. A timing from a
        // path that skipped the reading would prove nothing.
        EXPECT_EQ(written.substr(0, 12), "21 xq 21 xq ");
        return used;
    };
    const double small = seconds(6000);
    const double large = seconds(24000);
    // Linear work predicts about 4× and square growth about 16×. The factor 7 leaves room for
    // noise, and the extra half second keeps a near-zero small timing from making the bound too
    // tight.
    EXPECT_LT(large, 7.0 * small + 0.5) << small << " s, then " << large << " s";
}

// Runs the expression interface on a thread with a 512 KiB stack. Input that made the reader use
// stack in proportion to its length would overflow it there.
TEST_F(SpokenSentences, NumberWordsDoNotRecurseOnePairAtATime) {
    // A caller's thread may have a small stack; a chain of "twenty hundred" once took a frame per pair.
    static const std::string text = repeat("twenty hundred ", 8000);
    static std::string written;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8000 repeats of a 15-character piece give 120000 characters for the thread to read.
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    // ASSERT stops the test if the thread cannot be created, so the join below never runs on an
    // unset handle.
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void*) -> void* {
                      written = take(nemo_normalize(text.c_str()));
                      return nullptr;
                  },
                  nullptr),
              0);
    // Joining before reading written orders the thread's write before the checks on the main
    // thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_NE(written, "<NULL>");
    // The result must differ from the input, so at least one "twenty hundred" was rewritten and
    // not passed through unread.
    EXPECT_NE(written, text);
}

// The expression interface reads more strictly than the sentence interface. A time or dotted
// number inside words is left as said where the sentence calls rewrite it: "at ten fifteen" stays
// here but gives 10:15 there. Trailing punctuation splits off ("25 ,"), outer spaces are trimmed,
// and the no-break space and em space in the literals separate words like a space.
TEST_F(SpokenSentences, ExpressionsTryEveryClassInTurn) {
    const SentenceTable table = {
        {"five five five one two one two", "555-1212"},
        {"one nine two dot one six eight dot one dot one", "192.168.1.1"},
        {"info at example dot com", "info@example.com"},
        {"b twelve", "b12"},
        {"twenty five,", "25 ,"},
        // Two bare numbers are no clock time.
        {"one two", "12"},
        // A telephone number may say a group as a number.
        {"eight hundred five five five one two one two", "800-555-1212"},
        {"one eight hundred five five five zero one nine nine", "1 800-555-0199"},
        {"five five five twelve twelve", "555-1212"},
        {"call five five five one two one two", "555-1212"},
        // Numbers side by side are neither a telephone number's groups nor a sum: a time, a year, or left.
        {"ten fifteen", "ten fifteen"},
        {"at ten fifteen", "at ten fifteen"},
        {"the train leaves at ten fifteen", "the train leaves at ten fifteen"},
        {"ten thirty", "ten thirty"},
        {"eleven five", "eleven five"},
        {"ten fifteen p m", "10:15 p.m."},
        {"ten sixty six", "1066"},
        {"nineteen eighty four", "1984"},
        {"twelve forty five", "1245"},
        {"one eight hundred", "one eight hundred"},
        {"two hundred three four five six seven", "two hundred three four five six seven"},
        {"ninety nine ninety nine dollars", "$99.99"},
        {"Thirty-five hundred", "3500"},
        {"twenty-first", "21st"},
        {"I think twenty-five is fine", "I think twenty-five is fine"},
        {"two point three point one", "2.3.1"},
        {"one eight hundred five five five twelve twelve", "1 800-555-1212"},
        // A dictated number between words is left whole rather than glued to them.
        {"press five dot two now", "press five dot two now"},
        {"chapter four dot two", "chapter four dot two"},
        // Words apart by any white space, not only by spaces.
        {"twenty\u00a0first", "21st"},
        {"two\u2003thirds", "2/3"},
        {"zero", "zero"},
        {"  nothing here ", "nothing here"},
        {"doctor", "doctor"},
        {"quarter past five", "05:15"},
        {"x dot y is great", "x.y is great"},
    };
    // Each row's spoken text is streamed on failure so the failing row can be found among the
    // rest.
    for (const auto& [spoken, written] : table)
        EXPECT_EQ(take(nemo_normalize(spoken.c_str())), written) << spoken;
}

}  // namespace
