/*
 * Checks the Spanish grammars against shared case tables. Each case pairs an input with a token
 * string and a spoken reading, and check passes them to checkGrammarCases together with
 * es::CLASSIFY and es::normalize. Later tests compare es::normalize output directly. They cover
 * how a count agrees in gender with the noun after it, whole sentences that mix classes, and
 * inputs that must come back unchanged. An input a class cannot take, such as 5/37, 9:60 or
 * 32/04/2025, is classified as a plain name and read back as written.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace spanish_grammar_tests {

namespace es = textnorm::fst::es;

using Case = textnorm::test::GrammarCase;

void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(es::CLASSIFY, es::normalize, cases);
}

// A dot groups thousands and a comma marks decimals, so "1.234,567" gives 1234 and then the digits
// five, six and seven read one by one. "3.14" has a two-digit group and stays a name. A fractional
// part keeps its leading zero, so "05" reads "cero cinco".
TEST(SpanishGrammars, CardinalsOrdinalsDecimals) {
    // The ordinal mark sets the gender: "3.ª" is feminine "tercera", "1.er" is apocopated
    // "primer", and "21.º" is masculine "vigésimo primero".
    check({
        {"-1.234", "tokens { cardinal { negative: \"-\" integer: \"1234\" } }",
         "menos mil doscientos treinta y cuatro"},
        {"la 3.ª vez",
         "tokens { name: \"la\" } tokens { ordinal { integer: \"3\" gender: \"feminine\" } } tokens { name: "
         "\"vez\" }",
         "la tercera vez"},
        {"21.º", "tokens { ordinal { integer: \"21\" gender: \"masculine\" } }", "vigésimo primero"},
        {"el 1.er día",
         "tokens { name: \"el\" } tokens { ordinal { integer: \"1\" gender: \"apocopated\" } } tokens { "
         "name: "
         "\"día\" }",
         "el primer día"},
        {"3,14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }", "tres coma catorce"},
        {"-0,05", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"05\" } }",
         "menos cero coma cero cinco"},
        {"1.234,567", "tokens { decimal { integer_part: \"1234\" fractional_part: \"567\" } }",
         "mil doscientos treinta y cuatro coma cinco seis siete"},
        {"3.14", "tokens { name: \"3.14\" }", "3.14"},
    });
}

// Halves and quarters have their own words ("un medio", "tres cuartos"), and twelfths are read
// with "-avos". A whole part joins with "y", as in "dos y medio". 5/37 is declined and returned as
// written.
TEST(SpanishGrammars, Fractions) {
    check({
        {"1/2", "tokens { fraction { numerator: \"1\" denominator: \"2\" preserve_order: true } }",
         "un medio"},
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" preserve_order: true } }",
         "tres cuartos"},
        {"2 1/2",
         "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "dos y medio"},
        {"5/12", "tokens { fraction { numerator: \"5\" denominator: \"12\" preserve_order: true } }",
         "cinco doceavos"},
        {"5/37", "tokens { name: \"5/37\" }", "5/37"},
    });
}

// The number agrees with the currency or unit: "un euro", "una libra", "doscientas libras".
TEST(SpanishGrammars, MoneyAndMeasures) {
    // Two fractional digits are read as céntimos ("12,50 €"). A single digit sets
    // fractional_digits instead and reads as a decimal amount ("doce coma cinco euros"). A zero
    // whole part drops out ("0,01 €" is "un céntimo"), one unit takes the singular currency, a
    // million takes "de", and a space may group thousands ("12 345 €"). Units agree too: "21 h" is
    // "veintiuna horas", while "1 %" stays "uno".
    check({
        {"12,50 €",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"euros\" "
         "currency_min: "
         "\"céntimos\" } }",
         "doce euros con cincuenta céntimos"},
        {"21 €", "tokens { money { integer_part: \"21\" currency_maj: \"euros\" } }", "veintiún euros"},
        {"£200", "tokens { money { integer_part: \"200\" currency_maj: \"libras\" } }", "doscientas libras"},
        {"1 £", "tokens { money { integer_part: \"1\" currency_maj: \"libra\" } }", "una libra"},
        {"0,01 €", "tokens { money { fractional_part: \"1\" currency_min: \"céntimo\" } }", "un céntimo"},
        {"1.000.000 $", "tokens { money { integer_part: \"1000000\" currency_maj: \"dólares\" } }",
         "un millón de dólares"},
        {"12,5 €",
         "tokens { money { integer_part: \"12\" fractional_digits: \"5\" currency_maj: \"euros\" } }",
         "doce coma cinco euros"},
        {"1 km", "tokens { measure { integer_part: \"1\" units: \"kilómetro\" preserve_order: true } }",
         "un kilómetro"},
        {"21 h", "tokens { measure { integer_part: \"21\" units: \"horas\" preserve_order: true } }",
         "veintiuna horas"},
        {"3,5 m",
         "tokens { measure { integer_part: \"3\" fractional_part: \"5\" units: \"metros\" preserve_order: "
         "true } }",
         "tres coma cinco metros"},
        {"-5 °C",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"grados Celsius\" preserve_order: "
         "true } }",
         "menos cinco grados Celsius"},
        {"1 %", "tokens { measure { integer_part: \"1\" units: \"por ciento\" preserve_order: true } }",
         "uno por ciento"},
        {"12 345 €", "tokens { money { integer_part: \"12345\" currency_maj: \"euros\" } }",
         "doce mil trescientos cuarenta y cinco euros"},
    });
}

// Zero minutes read "en punto". A trailing "h" is folded into "veintiuna horas", and "p. m."
// becomes the suffix "de la tarde" with the final full stop kept. A numeric date drops leading
// zeros and names the month. An ISO date lists the year first, without preserve_order. Minute 60
// and day 32 are declined.
TEST(SpanishGrammars, TimesAndDates) {
    check({
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "catorce y treinta"},
        {"1:00", "tokens { time { hours: \"1\" minutes: \"00\" preserve_order: true } }", "una en punto"},
        {"21:00 h", "tokens { time { hours: \"21\" minutes: \"00\" preserve_order: true } }",
         "veintiuna horas"},
        {"2:30 p. m.",
         "tokens { time { hours: \"2\" minutes: \"30\" suffix: \"de la tarde\" preserve_order: true } }",
         "dos y treinta de la tarde."},
        {"9:60", "tokens { name: \"9:60\" }", "9:60"},
        {"03/04/2025", "tokens { date { day: \"3\" month: \"abril\" year: \"2025\" preserve_order: true } }",
         "tres de abril de dos mil veinticinco"},
        {"1 de Mayo de 1999",
         "tokens { date { day: \"1\" month: \"mayo\" year: \"1999\" preserve_order: true } }",
         "uno de mayo de mil novecientos noventa y nueve"},
        {"2025-04-03", "tokens { date { year: \"2025\" month: \"abril\" day: \"3\" } }",
         "tres de abril de dos mil veinticinco"},
        {"32/04/2025", "tokens { name: \"32/04/2025\" }", "32/04/2025"},
    });
}

// Telephone groups are read digit by digit with a comma between groups, and a leading "+" reads
// "más". In an address, "@" reads "arroba" and each dot reads "punto". "p. ej." is a whitelist
// entry read as "por ejemplo".
TEST(SpanishGrammars, TelephoneElectronicWhitelist) {
    check({
        {"612 345 678", "tokens { telephone { number_part: \"612 345 678\" preserve_order: true } }",
         "seis uno dos, tres cuatro cinco, seis siete ocho"},
        {"+34 91 123 45 67",
         "tokens { telephone { country_code: \"34\" number_part: \"91 123 45 67\" preserve_order: true } }",
         "más tres cuatro, nueve uno, uno dos tres, cuatro cinco, seis siete"},
        {"ana@ejemplo.es",
         "tokens { electronic { username: \"ana\" domain: \"ejemplo.es\" preserve_order: true } }",
         "ana arroba ejemplo punto es"},
        {"p. ej. hoy", "tokens { whitelist { value: \"por ejemplo\" } } tokens { name: \"hoy\" }",
         "por ejemplo hoy"},
    });
}

// A number before the noun it counts agrees with it; before anything else it stays "uno".
TEST(SpanishGrammars, CountsAgreeWithTheNounAfterThem) {
    // The gender comes from the noun: "libro" and "día" are masculine, and "casa" and "vez" are
    // feminine. When "y" or the capitalised "Libro" follows, no gender is set, so 1 stays "uno".
    check({
        {"1 libro",
         "tokens { cardinal { integer: \"1\" gender: \"masculine\" preserve_order: true } } tokens { name: "
         "\"libro\" }",
         "un libro"},
        {"21 libros.",
         "tokens { cardinal { integer: \"21\" gender: \"masculine\" preserve_order: true } } tokens { name: "
         "\"libros\" } tokens { name: \".\" }",
         "veintiún libros."},
        {"1 casa",
         "tokens { cardinal { integer: \"1\" gender: \"feminine\" preserve_order: true } } tokens { name: "
         "\"casa\" }",
         "una casa"},
        {"-1 vez",
         "tokens { cardinal { negative: \"-\" integer: \"1\" gender: \"feminine\" preserve_order: true } } "
         "tokens { name: \"vez\" }",
         "menos una vez"},
        {"1 día",
         "tokens { cardinal { integer: \"1\" gender: \"masculine\" preserve_order: true } } tokens { name: "
         "\"día\" }",
         "un día"},
        {"1 y 2",
         "tokens { cardinal { integer: \"1\" } } tokens { name: \"y\" } tokens { cardinal { integer: \"2\" } "
         "}",
         "uno y dos"},
        {"1 Libro", "tokens { cardinal { integer: \"1\" } } tokens { name: \"Libro\" }", "uno Libro"},
    });
    // Agreement reaches compound numbers and hundreds ("treinta y una", "doscientas una"), and "un
    // millón" takes "de" before the noun. Singular "agua" and "hacha" take "un", while plural
    // "aguas" takes "veintiuna".
    const std::vector<std::pair<std::string, std::string>> readings = {
        {"31 canciones", "treinta y una canciones"},
        {"201 personas", "doscientas una personas"},
        {"1.000.000 libros", "un millón de libros"},
        {"21 problemas", "veintiún problemas"},
        {"41 manos", "cuarenta y una manos"},
        {"el 1 es impar", "el uno es impar"},
        {"Tengo 21 años y 1 hija.", "Tengo veintiún años y una hija."},
        {"1 agua y 1 hacha", "un agua y un hacha"},
        {"21 aguas", "veintiuna aguas"},
    };
    for (const auto& [input, expected] : readings) EXPECT_EQ(es::normalize(input), expected) << input;
}

// In running text a title expands ("Dra." becomes "doctora"), brackets and the closing full stop
// stay where they were, and each unit agrees with its number: "2 kg" is "dos kilogramos" and "1 h"
// is "una hora".
TEST(SpanishGrammars, SentencesMixingClasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"El 03/04/2025 a las 14:30 costaba 12,50 € por 2 kg.",
         "El tres de abril de dos mil veinticinco a las catorce y treinta costaba doce euros con cincuenta "
         "céntimos "
         "por dos kilogramos."},
        {"La Dra. Ruiz (612 345 678) corrió 21 km en 1 h, p. ej. la 3.ª vez.",
         "La doctora Ruiz (seis uno dos, tres cuatro cinco, seis siete ocho) corrió veintiún kilómetros en "
         "una hora, "
         "por ejemplo la tercera vez."},
        {"Pagó 1 £ y 3/4 de -5 °C.", "Pagó una libra y tres cuartos de menos cinco grados Celsius."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(es::normalize(input), expected) << input;
}

// Malformed groups, out-of-range dates and times, version strings, a stray "@" or symbol, a number
// glued to letters and a zero denominator all leave the text exactly as given.
TEST(SpanishGrammars, UnreadTextComesBackUnchanged) {
    for (const char* text : {"12 3456 kg y 1 2345 €", "32/13/2025 y 9:75", "v1.2.3 y 1.2.3.4",
                             "año, niño, ¿qué?", "abc@ y @casa", "€ y % y 3//4", "x1/2y", "5/37 y 7/0"}) {
        EXPECT_EQ(es::normalize(text), text);
    }
}

}  // namespace spanish_grammar_tests
