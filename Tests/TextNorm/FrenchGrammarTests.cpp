/*
 * Checks the French text normalisation grammars against fixed examples. The table tests pass their
 * cases through check, which hands them to the shared checkGrammarCases helper along with
 * fr::CLASSIFY and fr::normalize. Each case gives a written input, the serialised tokens expected
 * from classification and the expected spoken text. The sentence, agreement and unchanged-text
 * tests compare only what fr::normalize returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace french_grammar_tests {

namespace fr = textnorm::fst::fr;

using Case = textnorm::test::GrammarCase;

// In these tables an input that no grammar reads is expected back as one name token whose spoken
// text is the input itself, as with 1e or 25h.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(fr::CLASSIFY, fr::normalize, cases);
}

TEST(FrenchGrammars, OrdinalsDecimalsFractions) {
    // The ordinal suffix sets gender, so 1er gives premier and 1re gives première, while e and ème
    // add none; a bare 1e stays text. Decimals take a comma and the fraction keeps its leading
    // zeros, so 05 reads zéro cinq. A space groups thousands, so 1 234,5 has integer_part 1234. In
    // 2 1/2 the whole part goes to integer_part and one half reads et demi.
    check({
        {"la 1re fois",
         "tokens { name: \"la\" } tokens { ordinal { integer: \"1\" gender: \"feminine\" } } tokens { name: "
         "\"fois\" "
         "}",
         "la première fois"},
        {"1er", "tokens { ordinal { integer: \"1\" gender: \"masculine\" } }", "premier"},
        {"21e", "tokens { ordinal { integer: \"21\" } }", "vingt et unième"},
        {"80e", "tokens { ordinal { integer: \"80\" } }", "quatre-vingtième"},
        {"9ème", "tokens { ordinal { integer: \"9\" } }", "neuvième"},
        {"1e", "tokens { name: \"1e\" }", "1e"},
        {"3,14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }",
         "trois virgule quatorze"},
        {"-0,05", "tokens { decimal { negative: \"-\" integer_part: \"0\" fractional_part: \"05\" } }",
         "moins zéro virgule zéro cinq"},
        {"1 234,5", "tokens { decimal { integer_part: \"1234\" fractional_part: \"5\" } }",
         "mille deux cent trente-quatre virgule cinq"},
        {"1/3", "tokens { fraction { numerator: \"1\" denominator: \"3\" preserve_order: true } }",
         "un tiers"},
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" preserve_order: true } }",
         "trois quarts"},
        {"2/5", "tokens { fraction { numerator: \"2\" denominator: \"5\" preserve_order: true } }",
         "deux cinquièmes"},
        {"2 1/2",
         "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "deux et demi"},
    });
}

// The number agrees with the currency or unit, and a round million takes "de" or "d'".
TEST(FrenchGrammars, MoneyAndMeasures) {
    // A feminine currency or unit turns a final un into une, as in 21 £ and 21 t. Plural follows
    // the value, so 1,5 km reads kilomètre but 2,5 km reads kilomètres. For 0,01 € only
    // fractional_part 1 and singular centime remain. Eleven digits are still read, but six digit
    // groups come back as a name token.
    check({
        {"12,50 €",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"euros\" "
         "currency_min: "
         "\"centimes\" } }",
         "douze euros et cinquante centimes"},
        {"21 £", "tokens { money { integer_part: \"21\" currency_maj: \"livres\" } }", "vingt et une livres"},
        {"1 000 000 €", "tokens { money { integer_part: \"1000000\" currency_maj: \"euros\" } }",
         "un million d'euros"},
        {"2 000 000 $", "tokens { money { integer_part: \"2000000\" currency_maj: \"dollars\" } }",
         "deux millions de dollars"},
        {"0,01 €", "tokens { money { fractional_part: \"1\" currency_min: \"centime\" } }", "un centime"},
        {"21 t", "tokens { measure { integer_part: \"21\" units: \"tonnes\" preserve_order: true } }",
         "vingt et une tonnes"},
        {"1,5 km",
         "tokens { measure { integer_part: \"1\" fractional_part: \"5\" units: \"kilomètre\" preserve_order: "
         "true } "
         "}",
         "un virgule cinq kilomètre"},
        {"2,5 km",
         "tokens { measure { integer_part: \"2\" fractional_part: \"5\" units: \"kilomètres\" "
         "preserve_order: true "
         "} }",
         "deux virgule cinq kilomètres"},
        {"-5 °C",
         "tokens { measure { negative: \"-\" integer_part: \"5\" units: \"degrés Celsius\" preserve_order: "
         "true } }",
         "moins cinq degrés Celsius"},
        {"12 345 678 901 €", "tokens { money { integer_part: \"12345678901\" currency_maj: \"euros\" } }",
         "douze milliards trois cent quarante-cinq millions six cent soixante-dix-huit mille neuf cent un euros"},
        {"12 345 678 901 234 567 €", "tokens { name: \"12 345 678 901 234 567 €\" }", "12 345 678 901 234 567 €"},
    });
}

TEST(FrenchGrammars, TimesAndDates) {
    // Hours take h, with or without spaces, and heure agrees: 1h reads une heure and 21h reads
    // vingt et une heures. Minutes keep their zero in the token but are read as a number, so 05
    // reads cinq; 25h stays text. Slashed dates are day first, and only the ISO form lacks
    // preserve_order.
    check({
        {"14h30", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "quatorze heures trente"},
        {"9 h 05", "tokens { time { hours: \"9\" minutes: \"05\" preserve_order: true } }",
         "neuf heures cinq"},
        {"21h", "tokens { time { hours: \"21\" preserve_order: true } }", "vingt et une heures"},
        {"1h", "tokens { time { hours: \"1\" preserve_order: true } }", "une heure"},
        {"25h", "tokens { name: \"25h\" }", "25h"},
        {"03/04/2025", "tokens { date { day: \"3\" month: \"avril\" year: \"2025\" preserve_order: true } }",
         "trois avril deux mille vingt-cinq"},
        {"1er mai 1999", "tokens { date { day: \"1\" month: \"mai\" year: \"1999\" preserve_order: true } }",
         "premier mai mille neuf cent quatre-vingt-dix-neuf"},
        {"2025-04-03", "tokens { date { year: \"2025\" month: \"avril\" day: \"3\" } }",
         "trois avril deux mille vingt-cinq"},
    });
}

TEST(FrenchGrammars, TelephoneElectronicWhitelist) {
    // Phone numbers are read in pairs separated by commas, with a leading zero read on its own, so
    // 01 gives zéro un. The +33 prefix becomes country_code, and dots in the rest become spaces.
    // In the address @ reads arobase and dots read point; M. expands while the surname passes
    // through.
    check({
        {"01 23 45 67 89", "tokens { telephone { number_part: \"01 23 45 67 89\" preserve_order: true } }",
         "zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf"},
        {"+33 6.12.34.56.78",
         "tokens { telephone { country_code: \"33\" number_part: \"6 12 34 56 78\" preserve_order: true } }",
         "plus trente-trois, six, douze, trente-quatre, cinquante-six, soixante-dix-huit"},
        {"marie@exemple.fr",
         "tokens { electronic { username: \"marie\" domain: \"exemple.fr\" preserve_order: true } }",
         "marie arobase exemple point fr"},
        {"M. Dupont", "tokens { whitelist { value: \"monsieur\" } } tokens { name: \"Dupont\" }",
         "monsieur Dupont"},
    });
}

TEST(FrenchGrammars, SentencesMixingClasses) {
    // Several classes, the punctuation beside them and abbreviations such as p. ex. share one line
    // here, and only the final spoken text is checked.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Le 03/04/2025 à 14h30, ça coûtait 12,50 € pour 2 kg.",
         "Le trois avril deux mille vingt-cinq à quatorze heures trente, ça coûtait douze euros et cinquante "
         "centimes pour deux kilogrammes."},
        {"Mme Martin (01 23 45 67 89) a couru 21 km, p. ex. la 1re fois.",
         "madame Martin (zéro un, vingt-trois, quarante-cinq, soixante-sept, quatre-vingt-neuf) a couru "
         "vingt et "
         "un kilomètres, par exemple la première fois."},
        {"Il faisait -5 °C le 1er mai et 3/4 des 1 200 invités ont payé 1 £.",
         "Il faisait moins cinq degrés Celsius le premier mai et trois quarts des mille deux cents invités "
         "ont "
         "payé une livre."},
    };
    // Streaming the input into the failure message makes a failure name its sentence.
    for (const auto& [input, expected] : cases) EXPECT_EQ(fr::normalize(input), expected) << input;
}

// A number ending in "un" agrees with a feminine noun after it; other nouns keep the plain reading.
TEST(FrenchGrammars, CountsAgreeWithAFeminineNoun) {
    // Feminine pommes, fois and questions make un read une, also after a minus sign. Masculine
    // livres, the word de and the capitalised Pommes keep the plain reading.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"J'ai 21 pommes", "J'ai vingt et une pommes"},
        {"1 fois", "une fois"},
        {"-31 questions", "moins trente et une questions"},
        {"21 livres", "vingt et un livres"},
        {"1 de plus", "un de plus"},
        {"21 Pommes", "vingt et un Pommes"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(fr::normalize(input), expected) << input;
}

TEST(FrenchGrammars, UnreadTextComesBackUnchanged) {
    // Each string only looks like numbers, dates, versions, addresses or symbols, for example
    // month 13 in 32/13/2025, or 3//4. Each must come back byte for byte, accents and guillemets
    // included.
    for (const char* text :
         {"12 3456 kg et 1 2345 €", "32/13/2025 et 25h", "v1.2.3 et 1.2.3.4", "été, garçon, « déjà »",
          "abc@ et @maison", "€ et % et 3//4", "x1/2y", "3.14 et 7/0"}) {
        EXPECT_EQ(fr::normalize(text), text);
    }
}

}  // namespace french_grammar_tests
