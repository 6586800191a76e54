/*
 * Checks the English grammars by example. Each grouped case gives an input, the token string
 * en::CLASSIFY is expected to produce and the text en::normalize is expected to return. Later
 * tests compare whole sentences and article agreement through en::normalize alone, then check that
 * text no class reads whole is returned byte for byte. The last test feeds repetitive inputs near
 * 4096 bytes straight to engine::apply. It then uses glibc's mallinfo2 counters to check that
 * memory held afterwards stays within a fixed margin of the level before.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace english_grammar_tests {

namespace en = textnorm::fst::en;

using Case = textnorm::test::GrammarCase;

// Hands the English classifier and normalizer to the shared helper, so each grouped test below
// states only its examples.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(en::CLASSIFY, en::normalize, cases);
}

TEST(EnglishGrammars, Money) {
    check({
        {"$12.50",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"dollars\" "
         "currency_min: \"cents\" } }",
         "twelve dollars fifty cents"},
        {"$1", "tokens { money { integer_part: \"1\" currency_maj: \"dollar\" } }", "one dollar"},
        {"$0.99", "tokens { money { fractional_part: \"99\" currency_min: \"cents\" } }",
         "ninety nine cents"},
        {"£1.01",
         "tokens { money { integer_part: \"1\" fractional_part: \"1\" currency_maj: \"pound\" currency_min: "
         "\"penny\" } }",
         "one pound one penny"},
        {"-$5.00", "tokens { money { negative: \"-\" integer_part: \"5\" currency_maj: \"dollars\" } }",
         "minus five dollars"},
        {"12.50 EUR",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"euros\" "
         "currency_min: \"cents\" } }",
         "twelve euros fifty cents"},
        {"€3", "tokens { money { integer_part: \"3\" currency_maj: \"euros\" } }", "three euros"},
        {"$1,000,000", "tokens { money { integer_part: \"1000000\" currency_maj: \"dollars\" } }",
         "one million dollars"},
        {"$12.5",
         "tokens { money { integer_part: \"12\" fractional_digits: \"5\" currency_maj: \"dollars\" } }",
         "twelve point five dollars"},
        {"$1.5 million",
         "tokens { money { integer_part: \"1\" fractional_digits: \"5\" quantity: \"million\" currency_maj: "
         "\"dollars\" } }",
         "one point five million dollars"},
        {"¥500", "tokens { money { integer_part: \"500\" currency_maj: \"yen\" } }", "five hundred yen"},
        {"$12.345",
         "tokens { money { integer_part: \"12\" fractional_digits: \"345\" currency_maj: \"dollars\" } }",
         "twelve point three four five dollars"},
    });
}

// Grouping commas must fall every three digits: 1,234 is read, but 1,23,456 falls back to a name
// token, as does a sixteen-digit run. A decimal may lack its integer part. Ordinals are picked out
// inside a sentence, with the neighbouring words left as name tokens.
TEST(EnglishGrammars, CardinalsOrdinalsDecimals) {
    check({
        {"-1,234", "tokens { cardinal { negative: \"-\" integer: \"1234\" } }",
         "minus one thousand two hundred thirty four"},
        {"0", "tokens { cardinal { integer: \"0\" } }", "zero"},
        {"1,000,000,000", "tokens { cardinal { integer: \"1000000000\" } }", "one billion"},
        {"the 2nd and 11th",
         "tokens { name: \"the\" } tokens { ordinal { integer: \"2\" } } tokens { name: \"and\" } tokens { "
         "ordinal { integer: \"11\" } }",
         "the second and eleventh"},
        {"-0.25", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"25\" } }",
         "minus zero point two five"},
        {".5", "tokens { decimal { fractional_part: \"5\" } }", "point five"},
        {"1234567890123456", "tokens { name: \"1234567890123456\" }", "1234567890123456"},
        {"1,23,456", "tokens { name: \"1,23,456\" }", "1,23,456"},
    });
}

// Fractions whose denominator is 1 or 0 are not read, so 1/1 and 5/0 come back as written. A whole
// part, written with a space or glued to a character such as ¾, is joined with "and". 1/2 reads "a
// half" after a whole part but "one half" alone.
TEST(EnglishGrammars, Fractions) {
    check({
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" preserve_order: true } }",
         "three quarters"},
        {"1/2", "tokens { fraction { numerator: \"1\" denominator: \"2\" preserve_order: true } }",
         "one half"},
        {"2 1/2",
         "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "two and a half"},
        {"-3/8",
         "tokens { fraction { negative: \"-\" numerator: \"3\" denominator: \"8\" preserve_order: true } }",
         "minus three eighths"},
        {"2¾",
         "tokens { fraction { integer_part: \"2\" numerator: \"3\" denominator: \"4\" preserve_order: true } "
         "}",
         "two and three quarters"},
        {"1/1", "tokens { name: \"1/1\" }", "1/1"},
        {"5/0", "tokens { name: \"5/0\" }", "5/0"},
        {"1/100", "tokens { fraction { numerator: \"1\" denominator: \"100\" preserve_order: true } }",
         "one one hundredth"},
    });
}

// Unit names agree in number with the value as written: 1 km is singular but 1.0 km is plural. A
// slash in a compound unit reads "per". A number grouped with spaces is not taken as a measure,
// and an unknown unit such as kgs leaves a cardinal followed by a name token.
TEST(EnglishGrammars, Measures) {
    check({
        {"2 kg", "tokens { measure { integer_part: \"2\" units: \"kilograms\" preserve_order: true } }",
         "two kilograms"},
        {"1 km", "tokens { measure { integer_part: \"1\" units: \"kilometer\" preserve_order: true } }",
         "one kilometer"},
        {"1.0 km",
         "tokens { measure { integer_part: \"1\" fractional_part: \"0\" units: \"kilometers\" "
         "preserve_order: true } }",
         "one point zero kilometers"},
        {"3.5m",
         "tokens { measure { integer_part: \"3\" fractional_part: \"5\" units: \"meters\" preserve_order: "
         "true } }",
         "three point five meters"},
        {"-5 °C",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"degrees celsius\" preserve_order: "
         "true } }",
         "minus five degrees celsius"},
        {"50%", "tokens { measure { integer_part: \"50\" units: \"percent\" preserve_order: true } }",
         "fifty percent"},
        {"120 km/h",
         "tokens { measure { integer_part: \"120\" units: \"kilometers per hour\" preserve_order: true } }",
         "one hundred twenty kilometers per hour"},
        {"1 mg/kg",
         "tokens { measure { integer_part: \"1\" units: \"milligram per kilogram\" preserve_order: true } }",
         "one milligram per kilogram"},
        {"2.5 kWh/m²",
         "tokens { measure { integer_part: \"2\" fractional_part: \"5\" units: \"kilowatt hours per square "
         "meter\" preserve_order: true } }",
         "two point five kilowatt hours per square meter"},
        {"12 345 kg", "tokens { name: \"12 345 kg\" }", "12 345 kg"},
        {"12 345 mg/kg", "tokens { name: \"12 345 mg/kg\" }", "12 345 mg/kg"},
        {"5 kgs", "tokens { cardinal { integer: \"5\" } } tokens { name: \"kgs\" }", "five kgs"},
        {"5 s", "tokens { measure { integer_part: \"5\" units: \"seconds\" preserve_order: true } }",
         "five seconds"},
    });
}

// Without a suffix, 00 minutes read o'clock, or hundred for hours past 12, and a zero-led minute
// reads oh, as in nine oh five. Suffixes are spoken as separate letters, and the trailing full
// stop of a.m. stays in the text. An hour of 24, minutes of 60 or any seconds field make the whole
// input a name token.
TEST(EnglishGrammars, Times) {
    check({
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "fourteen thirty"},
        {"9:05", "tokens { time { hours: \"9\" minutes: \"05\" preserve_order: true } }", "nine oh five"},
        {"9:00", "tokens { time { hours: \"9\" minutes: \"00\" preserve_order: true } }", "nine o'clock"},
        {"00:15", "tokens { time { hours: \"0\" minutes: \"15\" preserve_order: true } }", "zero fifteen"},
        {"14:00", "tokens { time { hours: \"14\" minutes: \"00\" preserve_order: true } }",
         "fourteen hundred"},
        {"2:30 pm", "tokens { time { hours: \"2\" minutes: \"30\" suffix: \"p m\" preserve_order: true } }",
         "two thirty p m"},
        {"11 a.m.", "tokens { time { hours: \"11\" suffix: \"a m\" preserve_order: true } }", "eleven a m."},
        {"12:00 AM", "tokens { time { hours: \"12\" minutes: \"00\" suffix: \"a m\" preserve_order: true } }",
         "twelve a m"},
        {"24:00", "tokens { name: \"24:00\" }", "24:00"},
        {"9:60", "tokens { name: \"9:60\" }", "9:60"},
        {"14:30:15", "tokens { name: \"14:30:15\" }", "14:30:15"},
    });
}

// Numeric dates are read month first whatever the written order, and the ISO form carries no
// preserve_order. A day written before the month reads "the ... of". Month 13, day 32, 1995s and
// 1000s are not read as dates. A bare year is taken after words such as since or in, but 1400
// stays a cardinal, and a unit after the number makes a measure instead.
TEST(EnglishGrammars, Dates) {
    check({
        {"3/4/2025", "tokens { date { month: \"march\" day: \"4\" year: \"2025\" preserve_order: true } }",
         "march fourth twenty twenty five"},
        {"2025-03-04", "tokens { date { year: \"2025\" month: \"march\" day: \"4\" } }",
         "march fourth twenty twenty five"},
        {"March 4, 2025",
         "tokens { date { month: \"march\" day: \"4\" year: \"2025\" preserve_order: true } }",
         "march fourth twenty twenty five"},
        {"Sept. 30th", "tokens { date { month: \"september\" day: \"30\" preserve_order: true } }",
         "september thirtieth"},
        {"4 March 1999",
         "tokens { date { day: \"4\" month: \"march\" year: \"1999\" preserve_order: true } }",
         "the fourth of march nineteen ninety nine"},
        {"May 2005", "tokens { date { month: \"may\" year: \"2005\" preserve_order: true } }",
         "may two thousand five"},
        {"1/15/1905",
         "tokens { date { month: \"january\" day: \"15\" year: \"1905\" preserve_order: true } }",
         "january fifteenth nineteen oh five"},
        {"13/4/2025", "tokens { name: \"13/4/2025\" }", "13/4/2025"},
        // Glued to digits, "s" makes a decade, not seconds.
        {"the 1990s", "tokens { name: \"the\" } tokens { date { decade: \"1990\" } }", "the nineteen nineties"},
        {"1900s", "tokens { date { decade: \"1900\" } }", "nineteen hundreds"},
        {"2000s", "tokens { date { decade: \"2000\" } }", "two thousands"},
        {"2010s", "tokens { date { decade: \"2010\" } }", "twenty tens"},
        {"my 20s", "tokens { name: \"my\" } tokens { date { decade: \"20\" } }", "my twenties"},
        {"1000s", "tokens { name: \"1000s\" }", "1000s"},
        {"1995s", "tokens { name: \"1995s\" }", "1995s"},
        {"2000-01-01", "tokens { date { year: \"2000\" month: \"january\" day: \"1\" } }",
         "january first two thousand"},
        {"March 32", "tokens { name: \"March\" } tokens { cardinal { integer: \"32\" } }",
         "March thirty two"},
        {"since 1905", "tokens { name: \"since\" } tokens { date { year: \"1905\" } }",
         "since nineteen oh five"},
        {"in 2010", "tokens { name: \"in\" } tokens { date { year: \"2010\" } }", "in twenty ten"},
        {"in 1400", "tokens { name: \"in\" } tokens { cardinal { integer: \"1400\" } }",
         "in one thousand four hundred"},
        {"from 1990 to the year 2024",
         "tokens { name: \"from\" } tokens { date { year: \"1990\" } } tokens { name: \"to\" } tokens { "
         "name: \"the\" } tokens { name: \"year\" } tokens { date { year: \"2024\" } }",
         "from nineteen ninety to the year twenty twenty four"},
        // A unit after the year-like number makes it a measure.
        {"in 2000 ms",
         "tokens { name: \"in\" } tokens { measure { integer_part: \"2000\" units: \"milliseconds\" "
         "preserve_order: true } }",
         "in two thousand milliseconds"},
        // The article written before the day is the one the reading says.
        {"the 3rd of March",
         "tokens { date { article: \"the\" day: \"3\" month: \"march\" preserve_order: true } }",
         "the third of march"},
        {"The 4th of July, 1776",
         "tokens { date { article: \"The\" day: \"4\" month: \"july\" year: \"1776\" preserve_order: "
         "true } }",
         "The fourth of july seventeen seventy six"},
    });
}

// number_part keeps the digit groups with their separators turned to spaces. The reading says
// every digit, with a comma between groups and the country code first after "plus".
TEST(EnglishGrammars, Telephone) {
    check({
        {"555-123-4567", "tokens { telephone { number_part: \"555 123 4567\" preserve_order: true } }",
         "five five five, one two three, four five six seven"},
        {"(555) 123-4567", "tokens { telephone { number_part: \"555 123 4567\" preserve_order: true } }",
         "five five five, one two three, four five six seven"},
        {"+1 555 123 4567",
         "tokens { telephone { country_code: \"1\" number_part: \"555 123 4567\" preserve_order: true } }",
         "plus one, five five five, one two three, four five six seven"},
        {"+44 20 7946 0958",
         "tokens { telephone { country_code: \"44\" number_part: \"20 7946 0958\" preserve_order: true } }",
         "plus four four, two zero, seven nine four six, zero nine five eight"},
        {"555-1234", "tokens { telephone { number_part: \"555 1234\" preserve_order: true } }",
         "five five five, one two three four"},
    });
}

// Protocol letters and a leading www are spelled one by one, and punctuation inside an address is
// named word by word. end.The is left as a single name token.
TEST(EnglishGrammars, Electronic) {
    check({
        {"john.doe@example.com",
         "tokens { electronic { username: \"john.doe\" domain: \"example.com\" preserve_order: true } }",
         "john dot doe at example dot com"},
        {"https://www.example.com/docs",
         "tokens { electronic { protocol: \"https://\" domain: \"www.example.com\" path: \"/docs\" "
         "preserve_order: true } }",
         "h t t p s colon slash slash w w w dot example dot com slash docs"},
        {"example.org", "tokens { electronic { domain: \"example.org\" preserve_order: true } }",
         "example dot org"},
        {"www.test-site.io/a?b=1",
         "tokens { electronic { domain: \"www.test-site.io\" path: \"/a?b=1\" preserve_order: true } }",
         "w w w dot test dash site dot io slash a question mark b equals one"},
        {"end.The", "tokens { name: \"end.The\" }", "end.The"},
    });
}

// Abbreviations and symbols map to fixed readings. The full stop of etc. stays as its own name
// token, so the output keeps it after et cetera.
TEST(EnglishGrammars, Whitelist) {
    check({
        {"Dr. Who", "tokens { whitelist { value: \"doctor\" } } tokens { name: \"Who\" }", "doctor Who"},
        {"e.g. this", "tokens { whitelist { value: \"for example\" } } tokens { name: \"this\" }",
         "for example this"},
        {"Tom & Jerry",
         "tokens { name: \"Tom\" } tokens { whitelist { value: \"and\" } } tokens { name: \"Jerry\" }",
         "Tom and Jerry"},
        {"etc.", "tokens { whitelist { value: \"et cetera\" } } tokens { name: \".\" }", "et cetera."},
        {"24/7", "tokens { whitelist { value: \"twenty four seven\" } }", "twenty four seven"},
        {"a 50/50 split", "tokens { name: \"a\" } tokens { whitelist { value: \"fifty fifty\" } } tokens { name: "
         "\"split\" }",
         "a fifty fifty split"},
    });
}

// Readings of several classes must join back with the untouched words and punctuation, including
// the change from "a" to "an" before eight.
TEST(EnglishGrammars, SentencesMixingClasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"On 3/4/2025 at 14:30 it costs €12.50 for 2 kg.",
         "On march fourth twenty twenty five at fourteen thirty it costs twelve euros fifty cents for two "
         "kilograms."},
        {"Dr. Lee (555-123-4567) paid $0.99, i.e. 99% of $1.",
         "doctor Lee (five five five, one two three, four five six seven) paid ninety nine cents, that is "
         "ninety nine "
         "percent of one dollar."},
        {"Mail a@b.com by 5 p.m. on May 4th; 2 1/2 hours, 21st place.",
         "Mail a at b dot com by five p m on may fourth; two and a half hours, twenty first place."},
        {"It was -5 °C, so a 8 year old ran 8 km.",
         "It was minus five degrees celsius, so an eight year old ran eight kilometers."},
    };
    // Only the final text is compared, with the input attached to any failure message.
    for (const auto& [input, expected] : cases) EXPECT_EQ(en::normalize(input), expected) << input;
}

// The article before a spoken number follows its sound, for whole words only.
TEST(EnglishGrammars, ArticleBeforeASpokenNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a 8", "an eight"},
        {"A 80 year old man.", "An eighty year old man."},
        {"(a 8) and [a 11] and \"a 18th\"", "(an eight) and [an eleven] and \"an eighteenth\""},
        {"a 8 a 11 a 8, a 800", "an eight an eleven an eight, an eight hundred"},
        {"a $8 fee at a 11:00 meeting", "an eight dollars fee at an eleven o'clock meeting"},
        {"an 1 and an 100.", "a one and a one hundred."},
        {"a 1 and an 8", "a one and an eight"},
        {"a 12 and a 1st", "a twelve and a first"},
        // Words the article does not bind to stay as written.
        {"a elevator and an oneness", "a elevator and an oneness"},
        {"data 8 and banana 11", "data eight and banana eleven"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(en::normalize(input), expected) << input;
}

// Text next to the classes, that none of them reads whole, keeps every byte: no class takes a piece of
// a longer run, a bad date or a time with seconds.
TEST(EnglishGrammars, UnreadTextComesBackUnchanged) {
    // Each string puts a near miss for some class beside more text, so a partial match anywhere
    // would change the output.
    for (const char* text :
         {"12 345 kg and 12 345 €", "x12 345 kg and -12 345 EUR", "13/32/2025 and 9:75", "v1.2.3 and 1.2.3.4",
          "abc@ and @home", "$ and % and 3//4", "2:30:15 pm", "x1/2y"}) {
        EXPECT_EQ(en::normalize(text), text);
    }
}

// Hostile text at the driver's size limit: every class gets a chance at every position, so the lattice
// of one call grows to hundreds of megabytes. The call still answers, and the thread does not keep that
// memory once the call is over.
TEST(EnglishGrammars, HostileInputAtTheSizeLimitAnswersAndGivesItsMemoryBack) {
    // Builds the longest run of whole units not above 4096 bytes. For example, 682 copies of "2
    // 1/2 " make 4092 bytes, and 1024 copies of "€1", four bytes in UTF-8, make exactly 4096.
    const auto repeated = [](const std::string& unit) {
        std::string s;
        while (s.size() + unit.size() <= 4096) s += unit;
        return s;
    };
    // One call before measuring, so memory the first call sets up and keeps for later calls lands
    // in the baseline instead of in the difference.
    en::normalize("warm up 1");
    // Bytes in use in malloc's arenas plus bytes in separately mapped large blocks. It is marked
    // maybe_unused because the comparison below is compiled out under AddressSanitizer.
    [[maybe_unused]] const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (const char* unit : {"2 1/2 ", "$", "€1", "12 345 "}) {
        // Calls the engine directly with the classifier, so each hostile string is checked only
        // for getting an answer, not for a particular token string.
        EXPECT_TRUE(textnorm::fst::engine::apply(en::CLASSIFY.get(), repeated(unit)).has_value()) << unit;
    }
    // The input is 2048 copies of "1 ". Checking only the first 14 characters shows the normalizer
    // answers at full size without spelling out the whole output.
    EXPECT_EQ(en::normalize(repeated("1 ")).substr(0, 14), "one one one on");
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer supplies its own allocator, so glibc's counters would not show what these
    // calls keep.
    const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
    // Allows 32 MiB (32 << 20 bytes) of growth, far below the size one hostile call builds.
    EXPECT_LT(after, before + (std::size_t{32} << 20)) << "bytes kept after the calls: " << after - before;
#endif
}

}  // namespace english_grammar_tests
