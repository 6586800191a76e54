/*
 * Checks the German text normalisation grammars against fixed examples. Table tests give their
 * cases to check, which passes them to checkGrammarCases along with de::CLASSIFY and
 * de::normalize. A case holds the written input, the serialised tokens expected from
 * classification and the expected spoken text. The sentence and unchanged-text tests compare only
 * the output of de::normalize. Text that no grammar reads is expected back verbatim as a name
 * token.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace german_grammar_tests {

namespace de = textnorm::fst::de;

using Case = textnorm::test::GrammarCase;

// Every table test in this file goes through here, so all of them share one grammar pair.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(de::CLASSIFY, de::normalize, cases);
}

TEST(GermanGrammars, CardinalsOrdinalsDecimals) {
    // Dots group thousands in threes, so 1.234 is 1234, while 3.5 fits neither that grouping nor
    // the comma decimal and stays text. Digits after the comma are read one by one, so 14 gives
    // eins vier. A number followed by a dot is an ordinal after der, am or die, and takes the
    // dative after am (zwanzigsten). After Er wurde it is a cardinal, and the dot stays as
    // punctuation. Sixteen digits come back as a name token.
    check({
        {"-1.234", "tokens { cardinal { negative: \"-\" integer: \"1234\" } }",
         "minus eintausendzweihundertvierunddreißig"},
        {"21", "tokens { cardinal { integer: \"21\" } }", "einundzwanzig"},
        {"2.000.000", "tokens { cardinal { integer: \"2000000\" } }", "zwei Millionen"},
        {"der 3. Platz",
         "tokens { name: \"der\" } tokens { ordinal { integer: \"3\" } } tokens { name: \"Platz\" }",
         "der dritte Platz"},
        {"am 20. Tag",
         "tokens { name: \"am\" } tokens { ordinal { integer: \"20\" case: \"dative\" } } tokens { name: "
         "\"Tag\" "
         "}",
         "am zwanzigsten Tag"},
        {"die 100. Folge",
         "tokens { name: \"die\" } tokens { ordinal { integer: \"100\" } } tokens { name: \"Folge\" }",
         "die einhundertste Folge"},
        {"Er wurde 7.",
         "tokens { name: \"Er\" } tokens { name: \"wurde\" } tokens { cardinal { integer: \"7\" } } "
         "tokens { name: \".\" }",
         "Er wurde sieben."},
        {"Er wurde 3. Die Sonne",
         "tokens { name: \"Er\" } tokens { name: \"wurde\" } tokens { cardinal { integer: \"3\" } } tokens { "
         "name: "
         "\".\" } tokens { name: \"Die\" } tokens { name: \"Sonne\" }",
         "Er wurde drei. Die Sonne"},
        {"10 000", "tokens { cardinal { integer: \"10000\" } }", "zehntausend"},
        {"3,14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }",
         "drei Komma eins vier"},
        {"-0,5", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"5\" } }",
         "minus null Komma fünf"},
        {"1.234,56", "tokens { decimal { integer_part: \"1234\" fractional_part: \"56\" } }",
         "eintausendzweihundertvierunddreißig Komma fünf sechs"},
        {"3.5", "tokens { name: \"3.5\" }", "3.5"},
        {"1234567890123456", "tokens { name: \"1234567890123456\" }", "1234567890123456"},
    });
}

TEST(GermanGrammars, Fractions) {
    // Denominators read as halb, Drittel, Viertel or a -stel form, so 20 gives Zwanzigstel and 100
    // gives Hundertstel, and 3/2 takes the plural Halbe. A whole part with one half fuses into one
    // word: 2 1/2 reads zweieinhalb, and so does the ½ sign. By contrast, 2 3/4 joins its parts
    // with und, and 1/1 is not read.
    check({
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" preserve_order: true } }",
         "drei Viertel"},
        {"1/2", "tokens { fraction { numerator: \"1\" denominator: \"2\" preserve_order: true } }",
         "ein halb"},
        {"1/3", "tokens { fraction { numerator: \"1\" denominator: \"3\" preserve_order: true } }",
         "ein Drittel"},
        {"2 1/2",
         "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "zweieinhalb"},
        {"1½",
         "tokens { fraction { integer_part: \"1\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "eineinhalb"},
        {"2 3/4",
         "tokens { fraction { integer_part: \"2\" numerator: \"3\" denominator: \"4\" preserve_order: true } "
         "}",
         "zwei und drei Viertel"},
        {"5/20", "tokens { fraction { numerator: \"5\" denominator: \"20\" preserve_order: true } }",
         "fünf Zwanzigstel"},
        {"1/100", "tokens { fraction { numerator: \"1\" denominator: \"100\" preserve_order: true } }",
         "ein Hundertstel"},
        {"3/2", "tokens { fraction { numerator: \"3\" denominator: \"2\" preserve_order: true } }",
         "drei Halbe"},
        {"1/1", "tokens { name: \"1/1\" }", "1/1"},
    });
}

TEST(GermanGrammars, Money) {
    // The currency can stand before or after the number, as a sign or a code such as EUR or CHF.
    // Two fraction digits become the minor unit, so 2,05 gives fractional_part 5 and fünf Pence,
    // and the zero fraction in -5,00 $ is dropped. A single digit, as in 12,5 €, goes to
    // fractional_digits and is read with Komma. 12 3456 € breaks the three-digit grouping and
    // stays text.
    check({
        {"12,50 €",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"Euro\" currency_min: "
         "\"Cent\" } }",
         "zwölf Euro fünfzig Cent"},
        {"1 €", "tokens { money { integer_part: \"1\" currency_maj: \"Euro\" } }", "ein Euro"},
        {"€0,01", "tokens { money { fractional_part: \"1\" currency_min: \"Cent\" } }", "ein Cent"},
        {"EUR 1.000", "tokens { money { integer_part: \"1000\" currency_maj: \"Euro\" } }",
         "eintausend Euro"},
        {"-5,00 $", "tokens { money { negative: \"-\" integer_part: \"5\" currency_maj: \"Dollar\" } }",
         "minus fünf Dollar"},
        {"£2,05",
         "tokens { money { integer_part: \"2\" fractional_part: \"5\" currency_maj: \"Pfund\" currency_min: "
         "\"Pence\" } }",
         "zwei Pfund fünf Pence"},
        {"12,5 €",
         "tokens { money { integer_part: \"12\" fractional_digits: \"5\" currency_maj: \"Euro\" } }",
         "zwölf Komma fünf Euro"},
        {"CHF 20", "tokens { money { integer_part: \"20\" currency_maj: \"Franken\" } }", "zwanzig Franken"},
        {"12 345 €", "tokens { money { integer_part: \"12345\" currency_maj: \"Euro\" } }",
         "zwölftausenddreihundertfünfundvierzig Euro"},
        {"12 3456 €", "tokens { name: \"12 3456 €\" }", "12 3456 €"},
    });
}

TEST(GermanGrammars, Measures) {
    // Unit words agree with the number: 1 h reads eine Stunde and 3 h reads drei Stunden. A
    // decimal such as 1,5 t takes the plural and reads its integer part as eins. Compound units
    // like km/h map to one phrase.
    check({
        {"2 kg", "tokens { measure { integer_part: \"2\" units: \"Kilogramm\" preserve_order: true } }",
         "zwei Kilogramm"},
        {"1 km", "tokens { measure { integer_part: \"1\" units: \"Kilometer\" preserve_order: true } }",
         "ein Kilometer"},
        {"1 h", "tokens { measure { integer_part: \"1\" units: \"Stunde\" preserve_order: true } }",
         "eine Stunde"},
        {"3 h", "tokens { measure { integer_part: \"3\" units: \"Stunden\" preserve_order: true } }",
         "drei Stunden"},
        {"1,5 t",
         "tokens { measure { integer_part: \"1\" fractional_part: \"5\" units: \"Tonnen\" preserve_order: "
         "true } }",
         "eins Komma fünf Tonnen"},
        {"-5 °C",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"Grad Celsius\" preserve_order: "
         "true } }",
         "minus fünf Grad Celsius"},
        {"50 %", "tokens { measure { integer_part: \"50\" units: \"Prozent\" preserve_order: true } }",
         "fünfzig Prozent"},
        {"120 km/h",
         "tokens { measure { integer_part: \"120\" units: \"Kilometer pro Stunde\" preserve_order: true } }",
         "einhundertzwanzig Kilometer pro Stunde"},
    });
}

TEST(GermanGrammars, Times) {
    // Times use a colon or a dot, with Uhr optional, and the dotted 14.30 Uhr reads like 14:30. A
    // whole hour drops its minutes, so 1:00 reads ein Uhr, while 00:01 keeps null. 24:00 and 9:60
    // are out of range and stay text.
    check({
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "vierzehn Uhr dreißig"},
        {"9:05 Uhr", "tokens { time { hours: \"9\" minutes: \"05\" preserve_order: true } }",
         "neun Uhr fünf"},
        {"14.30 Uhr", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "vierzehn Uhr dreißig"},
        {"1:00", "tokens { time { hours: \"1\" minutes: \"00\" preserve_order: true } }", "ein Uhr"},
        {"8 Uhr", "tokens { time { hours: \"8\" preserve_order: true } }", "acht Uhr"},
        {"00:01", "tokens { time { hours: \"0\" minutes: \"01\" preserve_order: true } }", "null Uhr eins"},
        {"24:00", "tokens { name: \"24:00\" }", "24:00"},
        {"9:60", "tokens { name: \"9:60\" }", "9:60"},
    });
}

TEST(GermanGrammars, Dates) {
    // Numeric dates read the day as an ordinal and spell the year as a German year, so 1999 gives
    // neunzehnhundertneunundneunzig; after am the day takes the dative. An abbreviated month
    // expands, and the dot after Okt. survives as punctuation in the speech. A month with a year,
    // or a year after seit, is a date too, while day 32 stays text.
    check({
        {"03.04.2025", "tokens { date { day: \"3\" month: \"April\" year: \"2025\" preserve_order: true } }",
         "dritter April zweitausendfünfundzwanzig"},
        {"am 3. Mai 1999",
         "tokens { name: \"am\" } tokens { date { day: \"3\" month: \"Mai\" year: \"1999\" case: \"dative\" "
         "preserve_order: true } }",
         "am dritten Mai neunzehnhundertneunundneunzig"},
        {"1. Okt.", "tokens { date { day: \"1\" month: \"Oktober\" preserve_order: true } }",
         "erster Oktober."},
        {"2025-03-04", "tokens { date { year: \"2025\" month: \"März\" day: \"4\" } }",
         "vierter März zweitausendfünfundzwanzig"},
        {"Juli 1905", "tokens { date { month: \"Juli\" year: \"1905\" preserve_order: true } }",
         "Juli neunzehnhundertfünf"},
        {"seit 2010", "tokens { name: \"seit\" } tokens { date { year: \"2010\" } }", "seit zweitausendzehn"},
        {"32.04.2025", "tokens { name: \"32.04.2025\" }", "32.04.2025"},
        // Dates are often typed with a space after each full stop; the day is still an ordinal.
        {"am 12. 3. 2024",
         "tokens { name: \"am\" } tokens { date { day: \"12\" month: \"März\" year: \"2024\" case: "
         "\"dative\" preserve_order: true } }",
         "am zwölften März zweitausendvierundzwanzig"},
        // The first day of a range takes the word after it, which must not cost the second its case.
        {"vom 1. bis 3. Juni",
         "tokens { name: \"vom\" } tokens { ordinal { integer: \"1\" case: \"dative\" } } tokens { name: "
         "\"bis\" } tokens { date { day: \"3\" month: \"Juni\" case: \"dative\" preserve_order: true } }",
         "vom ersten bis dritten Juni"},
    });
}

TEST(GermanGrammars, TelephoneElectronicWhitelist) {
    // Phone digits are read one at a time with a comma at each group break, and the slash in
    // 30/123 counts as one; +49 becomes country_code. In addresses @ reads at and dots read Punkt.
    // Whitelisted phrases replace abbreviations, and 24/7 is taken whole as a phrase rather than a
    // fraction. The dot after usw. remains as its own name token.
    check({
        {"030 1234567", "tokens { telephone { number_part: \"030 1234567\" preserve_order: true } }",
         "null drei null, eins zwei drei vier fünf sechs sieben"},
        {"+49 30/123 456",
         "tokens { telephone { country_code: \"49\" number_part: \"30 123 456\" preserve_order: true } }",
         "plus vier neun, drei null, eins zwei drei, vier fünf sechs"},
        {"max@beispiel.de",
         "tokens { electronic { username: \"max\" domain: \"beispiel.de\" preserve_order: true } }",
         "max at beispiel Punkt de"},
        {"z. B. heute", "tokens { whitelist { value: \"zum Beispiel\" } } tokens { name: \"heute\" }",
         "zum Beispiel heute"},
        {"24/7", "tokens { whitelist { value: \"vierundzwanzig sieben\" } }", "vierundzwanzig sieben"},
        {"usw.", "tokens { whitelist { value: \"und so weiter\" } } tokens { name: \".\" }",
         "und so weiter."},
    });
}

TEST(GermanGrammars, SentencesMixingClasses) {
    // Sentences mix classes with abbreviations such as Dr. and d. h., and only the final spoken
    // text is checked. Here 1 h before lang reads as a duration, eine Stunde.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Am 03.04.2025 um 14:30 Uhr kostet es 12,50 € für 2 kg.",
         "Am dritten April zweitausendfünfundzwanzig um vierzehn Uhr dreißig kostet es zwölf Euro fünfzig "
         "Cent "
         "für zwei Kilogramm."},
        {"Dr. Weber (030 1234567) fuhr 1 h lang 120 km/h, d. h. 1/2 der Strecke.",
         "Doktor Weber (null drei null, eins zwei drei vier fünf sechs sieben) fuhr eine Stunde lang "
         "einhundertzwanzig Kilometer pro Stunde, das heißt ein halb der Strecke."},
        {"Seit 1999 belegt sie den 2. Platz mit 3,5 % bei -5 °C.",
         "Seit neunzehnhundertneunundneunzig belegt sie den zweiten Platz mit drei Komma fünf Prozent bei "
         "minus "
         "fünf Grad Celsius."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(de::normalize(input), expected) << input;
}

TEST(GermanGrammars, UnreadTextComesBackUnchanged) {
    // Each string looks numeric, dated, versioned or symbolic but fits no grammar, for example
    // month 13 or minute 75. Each must come back byte for byte, umlauts, ß and ≠ included.
    for (const char* text :
         {"12 3456 kg und 1 2345 €", "32.13.2025 und 9:75", "v1.2.3 und 1.2.3.4",
          "Straße, Ärger, Öl: 3.5 ≠ 3,5x", "abc@ und @home", "€ und % und 3//4", "x1/2y", "2.3.4.5"}) {
        EXPECT_EQ(de::normalize(text), text);
    }
}

}  // namespace german_grammar_tests
