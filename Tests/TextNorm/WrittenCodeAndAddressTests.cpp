/*
 * Checks the English written-form class parsers one class at a time against tables of input and
 * expected reading, through expectReadings. In the tables nullopt means the parser declines the
 * whole input. The classes are Roman numerals after a heading or name, equations, ranges, IP and
 * web addresses, telephone numbers, serial codes and street addresses. Declined inputs sit beside
 * accepted ones that differ in one feature, so each table fixes where a class stops as well as how
 * it reads.
 */
#include <gtest/gtest.h>

#include "TextNorm/WrittenClassCases.hpp"
#include "TextNorm/tn/en/address.hpp"
#include "TextNorm/tn/en/electronic.hpp"
#include "TextNorm/tn/en/math.hpp"
#include "TextNorm/tn/en/range.hpp"
#include "TextNorm/tn/en/roman.hpp"
#include "TextNorm/tn/en/serial.hpp"
#include "TextNorm/tn/en/telephone.hpp"

namespace {

using textnorm_test::expectReadings;
namespace en = textnorm::tn::en;

TEST(WrittenRoman, HeadingsAndNames) {
    // A numeral after "Chapter" or "Part" reads as a cardinal ("Chapter IV" gives "four"). After
    // "Volume" or a name it reads as an ordinal ("Volume XIV" gives "fourteenth"). A lone I, a
    // lower-case word before the numeral, an extra leading word, digits or trailing words make the
    // parser decline.
    expectReadings(en::roman::parse, {
        {"Chapter IV", "Chapter four"}, {"Part ii", "Part two"}, {"PART II", "PART two"}, {"Section IIII", "Section four"},
        {"Volume XIV", "Volume fourteenth"}, {"Volume VIII", "Volume eighth"}, {"Volume viii", "Volume eighth"},
        {"Louis XIV", "Louis fourteenth"}, {"Old Volume VIII", std::nullopt}, {"Volume I", std::nullopt},
        {"mr XI", std::nullopt}, {"Chapter", std::nullopt}, {"Chapter 4", std::nullopt}, {"Chapter IV of", std::nullopt},
        // Letters after a name are no numeral unless written as one below a hundred (before: "six hundredth").
        {"Washington DC", std::nullopt}, {"Send CV", std::nullopt}, {"Volume VX", std::nullopt},
        // Nor names written in mixed case (before: "President eleventh", "Mr fifty first").
        {"President Xi", std::nullopt}, {"Mr Li", std::nullopt}, {"Aunt Vi", std::nullopt}, {"Volume Xiv", std::nullopt}, {"Part Iv", "Part four"},
    });
    // The all-lower-case form is read, while the mixed-case "Volume Xiv" in the table above is
    // declined.
    EXPECT_EQ(en::roman::parse("Volume xiv"), "Volume fourteenth");
}

TEST(WrittenMath, Equations) {
    // Integers and single-letter variables around '=' are read with or without spaces. A decimal
    // operand, a letter run such as "E=mc2", and spaced operators with no '=' are declined. A lone
    // '=' still reads as "equals".
    expectReadings(en::math::parse, {
        {"2+2=4", "two plus two equals four"}, {"x = 5", "x equals five"}, {"10/2=5", "ten divided by two equals five"},
        {"3-1=2", "three minus one equals two"}, {"2*3=6", "two times three equals six"}, {"1.5+1=2.5", std::nullopt},
        {"E=mc2", std::nullopt}, {"2 + 2", std::nullopt}, {"=", "equals"},
    });
}

TEST(WrittenRange, PairsOfNumbersAmountsTimesAndYears) {
    // A dash between amounts reads "to" only when both sides carry the currency, so "$5-10" is
    // declined and "$5-$10" is read. A two-digit second year reads as written: "2010-15" gives
    // "twenty ten to fifteen". A bare "5-10" keeps the dash as "-", and "x" is read as the letter.
    expectReadings(en::range::parse, {
        {"5-10 kg", "five to ten kilograms"}, {"$5-$10", "five dollars to ten dollars"}, {"$5-10", std::nullopt},
        {"1990-2000", "nineteen ninety to two thousand"}, {"2010-15", "twenty ten to fifteen"}, {"3x4", "three x four"},
        {"1920x1080", "one thousand nine hundred and twenty x one thousand eighty"}, {"5-10", "five - ten"},
        {"5+x", std::nullopt}, {"2+3", "two plus three"}, {"9:00-17:00", "nine o'clock to seventeen o'clock"},
        {"1990s-2000s", "nineteen nineties to two thousands"}, {"mid-1990s", "mid nineteen nineties"},
        {"mid-sentence", std::nullopt}, {"a-b", std::nullopt},
    });
}

TEST(WrittenElectronic, AddressesDomainsAndSlashWords) {
    // An IPv4 address needs exactly four groups of at most three digits and reads digit by digit.
    // Known suffixes and extensions read as words, and some labels come out in capitals. A label
    // made of several dictionary words is split into them. "and/or" in either case is declined
    // while other slash pairs read "slash". A '!' inside a label becomes a word break.
    expectReadings(en::electronic::parse, {
        {"192.168.0.1", "one nine two dot one six eight dot zero dot one"},
        {"10.0.0.255", "one zero dot zero dot zero dot two five five"}, {"1.2.3", std::nullopt},
        {"1234.1.1.1", std::nullopt}, {"and/or", std::nullopt}, {"AND/OR", std::nullopt}, {"Yes/No", "yes slash no"},
        {"a/b2", std::nullopt}, {"a b.com", std::nullopt}, {"hello", std::nullopt}, {"example.", std::nullopt},
        {"photo.jpg", "photo dot jpeg"}, {"example.com", "example dot com"}, {"example.co.uk", "example dot co dot UK"},
        {"example.xyz", "example dot xyz"}, {"www.nvidia.com", "WWW dot NVIDIA dot com"},
        {"nvidia.com", "nvidia dot com"}, {"uk.example.com", "uk dot example dot com"},
        {"info.desk@nvidia.co.uk", "info dot desk at NVIDIA dot co dot UK"}, {"a@b.xyz", "a at b dot XYZ"},
        {"a@b.com", "a at b dot com"}, {"@b.com", std::nullopt}, {"a@", std::nullopt}, {"a@b@c.com", std::nullopt},
        {"https://www.example.com/docs/index.html",
         "HTTPS colon slash slash WWW dot example dot com slash docs slash index dot HTML"},
        {"example.com/a/page.php", "example dot com slash a slash page dot PHP"},
        {"https://nvidiadeveloper.com", "HTTPS colon slash slash NVIDIA developer dot com"},
        {"a!b.com", "a b dot com"}, {"my_site.io", "my underscore site dot io"},
    });
}

TEST(WrittenTelephone, GroupedAndLetteredNumbers) {
    // Groups read digit by digit and are joined by commas. An 800 group reads "eight hundred", and
    // upper-case letter words are kept as written. Unbroken digit strings, two groups of three,
    // lower-case letter words and an extension are all declined.
    expectReadings(en::telephone::parse, {
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
        {"555.123.4567", "five five five, one two three, four five six seven"},
        {"1-800-FLOWERS", "one, eight hundred, FLOWERS"}, {"1-800-GO-FEDEX", "one, eight hundred, GO FEDEX"},
        {"0800-FLOWERS-1", "eight hundred, FLOWERS one"}, {"555 1234", "five five five, one two three four"},
        {"555-1234", "five five five, one two three four"},
        {"555-123-4567", "five five five, one two three, four five six seven"}, {"5551234567", std::nullopt},
        {"+15551234567", std::nullopt}, {"123 456", std::nullopt}, {"1-800-flowers", std::nullopt},
        {"555-123-4567 x89", std::nullopt},
    });
}

TEST(WrittenSerial, LettersDigitsAndSymbols) {
    // A digit run reads either as a number or digit by digit depending on its length and form.
    // "1234" is a number while "A1234" and "12345" go digit by digit, and leading zeros always go
    // digit by digit. '/' before one letter reads "per", '#' reads "hash", and other '-' and '/'
    // stay as written. A letter-only word, a space, a decimal, "CO2" and "A1" are declined.
    expectReadings(en::serial::parse, {
        {"A05", "A zero five"}, {"A10", "A ten"}, {"A2000", "A two thousand"}, {"A1234", "A one two three four"},
        {"A100", "A one hundred"}, {"ABC123", "ABC one two three"}, {"abc123", "abc one two three"},
        {"1234", "one thousand two hundred thirty four"}, {"12345", "one two three four five"},
        {"007", "zero zero seven"}, {"ABC", std::nullopt}, {"AB 12", std::nullopt}, {"1.5", std::nullopt},
        {"5/S", "five per S"}, {"5/s", "five per S"}, {"5/ST", "five/ST"}, {"-12", "-twelve"}, {"AB-12", "AB-twelve"},
        {"24/7", "twenty four/seven"}, {"X#5", "X hash five"}, {"CO2", std::nullopt}, {"A1", std::nullopt},
        {"A3", "A three"}, {"A-100/2", "A-one hundred/two"},
        {"A1000000000000000000000000", "A one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
                                       "zero zero zero zero zero zero zero zero zero"},
    });
}

TEST(WrittenAddress, StreetsStatesAndZipCodes) {
    // House numbers are read by their own rules: "105" goes digit by digit, "1600" as hundreds,
    // "2005" as a full cardinal.
    EXPECT_EQ(en::address::read_house_number(105), "one zero five");
    EXPECT_EQ(en::address::read_house_number(1600), "sixteen hundred");
    EXPECT_EQ(en::address::read_house_number(2005), "two thousand five");
    // A three-digit number reads as one then a pair, and a capitalized direction, street type and
    // state code are expanded. A five-digit zip reads digit by digit, while a zip plus four stays
    // as written. A period after the street type, a full street word, a trailing direction, a
    // letter in the number or an eleven-digit number makes the parser decline.
    expectReadings(en::address::parse, {
        {"123 N 5th Ave, Springfield, IL 62704",
         "one twenty three North fifth Avenue, Springfield, Illinois six two seven zero four"},
        {"123 Main St", "one twenty three Main Street"}, {"123 main st", "one twenty three main Street"},
        {"123 N Main St", "one twenty three North Main Street"}, {"123 n Main St", "one twenty three n Main Street"},
        {"123 NE Main St, Omaha, NE 68102",
         "one twenty three Northeast Main Street, Omaha, Nebraska six eight one zero two"},
        {"123 Main St, Springfield, IL 62704-1234", "one twenty three Main Street, Springfield, Illinois 62704-1234"},
        {"123 Main St.", std::nullopt}, {"123 Main St., Springfield", std::nullopt}, {"Main St", std::nullopt},
        {"123 N", std::nullopt}, {"12B Main St", std::nullopt}, {"123 Main Street", std::nullopt},
        {"123 Main St NW", std::nullopt}, {"99999999999 Main St", std::nullopt},
    });
}

}  // namespace
