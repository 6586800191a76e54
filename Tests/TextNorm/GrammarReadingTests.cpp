// Readings of the grammars that once changed what a text said or left it unread, through the C interface
// as the synthesis front ends call it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/driver.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/lib/c_interface.h"

namespace {

using textnorm::test::throughC;

struct ReadingCase {
    const char* language;
    std::string input;
    std::string spoken;
};

void expectSpoken(const std::vector<ReadingCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(throughC(c.input, c.language), c.spoken) << c.language << ": " << c.input;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

bool hasAsciiDigit(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number before the noun it counts is read whole or left as written; so are the numbers before a
// unit, a currency or a fraction.
TEST(GrammarReadings, ANumberBeforeItsNounIsReadWholeOrNotAtAll) {
    expectSpoken({
        {"fr", "Il y a 12 345 678 901 étoiles.",
         "Il y a douze milliards trois cent quarante-cinq millions six cent soixante-dix-huit mille neuf cent une "
         "étoiles."},
        {"fr", "Il y a 12 345 678 901 234 567 étoiles.", "Il y a 12 345 678 901 234 567 étoiles."},
        {"fr", "1 000 021 pommes", "un million vingt et une pommes"},
        {"fr", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        // Spanish groups with full stops; a run grouped with spaces is no Spanish number.
        {"es", "Hay 12 345 678 901 personas.", "Hay 12 345 678 901 personas."},
        {"es", "Hay 12.345.678.901 personas.",
         "Hay doce mil trescientos cuarenta y cinco millones seiscientas setenta y ocho mil novecientas una "
         "personas."},
        {"es", "Hay 1.234.567.890.123.456 personas.", "Hay 1.234.567.890.123.456 personas."},
        {"es", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        {"de", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        {"de", "12 345 678 901 234 567 kg", "12 345 678 901 234 567 kg"},
        {"en", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        {"en", "12 345 678 901 234 567 dollars", "12 345 678 901 234 567 dollars"},
        {"hi", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        {"ja", "¥12 345 678 901 234 567", "¥12 345 678 901 234 567"},
        {"ja", "第12 345 678 901 234 567回", "第12 345 678 901 234 567回"},
        {"zh", "¥12 345 678 901 234 567", "¥12 345 678 901 234 567"},
        {"zh", "第12 345 678 901 234 567名", "第12 345 678 901 234 567名"},
        // Without spaces between words a reading could start after any group mark of the run.
        {"ja", "12,345,678,901,234,567円", "12,345,678,901,234,567円"},
        {"ja", "¥12,345,678,901,234,567", "¥12,345,678,901,234,567"},
        {"ja", "第12,345,678,901,234,567回", "第12,345,678,901,234,567回"},
        {"zh", "12,345,678,901,234,567元", "12,345,678,901,234,567元"},
        {"zh", "第12,345,678,901,234,567名", "第12,345,678,901,234,567名"},
        {"ja", "¥1,234,567,890,123", "一兆二千三百四十五億六千七百八十九万百二十三円"},
        {"zh", "1,234,567,890,123元", "一万二千三百四十五亿六千七百八十九万零一百二十三元"},
        {"zh", "3.5公斤", "三点五公斤"},
    });
}

// Up to 10^15 - 1 in every language, with its own words for the large scales; longer runs as written.
TEST(GrammarReadings, NumbersAreReadUpToAQuadrillion) {
    expectSpoken({
        {"en", "8,000,000,000,000 people", "eight trillion people"},
        {"en", "999,999,999,999,999",
         "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety nine million nine "
         "hundred ninety nine thousand nine hundred ninety nine"},
        {"en", "1,234,567,890,123,456", "1,234,567,890,123,456"},
        {"de", "1.000.000.000.000", "eine Billion"},
        {"de", "2.000.000.000.001", "zwei Billionen eins"},
        {"es", "1.000.000.000 €", "mil millones de euros"},
        {"es", "1.001.000.000", "mil un millones"},
        {"es", "21.000.000.000", "veintiún mil millones"},
        {"es", "2.000.001.000.000", "dos billones un millón"},
        {"es", "1.000.000.000.000 personas", "un billón de personas"},
        {"fr", "1 000 000 000", "un milliard"},
        {"fr", "2 000 000 000 000", "deux billions"},
        {"fr", "200 000 000 000", "deux cents milliards"},
        {"hi", "1,00,00,00,00,000", "एक खरब"},
        {"hi", "1,00,00,00,00,00,000", "एक नील"},
        {"ja", "1,000,000,000,000", "一兆"},
        {"ja", "999,999,999,999,999", "九百九十九兆九千九百九十九億九千九百九十九万九千九百九十九"},
        {"zh", "1000000000000", "一万亿"},
        {"zh", "1000100000000", "一万零一亿"},
        {"zh", "2000000000000元", "两万亿元"},
    });
    for (const char* language : {"de", "en", "es", "fr", "hi", "ja", "zh"})
        EXPECT_EQ(throughC("1234567890123456", language), "1234567890123456") << language;
}

// Text of any length is read: a long one in pieces cut where a sentence, else a clause, else a word ends.
TEST(GrammarReadings, LongTextIsReadPieceByPiece) {
    struct Long {
        const char* language;
        std::string sentence;
        std::string gap;
    };
    const std::vector<Long> texts = {
        {"en", "I have 23 apples.", " "},       {"de", "Ich habe 23 Äpfel.", " "},
        {"es", "Tengo 23 manzanas.", " "},      {"fr", "J'ai 23 pommes.", " "},
        {"hi", "मेरे पास 23 सेब हैं।", " "},        {"ja", "りんごが23個あります。", ""},
        {"zh", "我有23个苹果。", ""},            {"en", "23 apples,", " "},
        {"en", "23 apples", " "},               {"zh", "23个苹果", ""},
    };
    for (const auto& t : texts) {
        const std::string one = throughC(t.sentence, t.language);
        ASSERT_FALSE(hasAsciiDigit(one)) << one;
        const std::size_t times = 2 * textnorm::fst::driver::kMaxInputBytes / t.sentence.size() + 3;
        std::string text = repeat(t.sentence + t.gap, times);
        const std::string spoken = throughC(text, t.language);
        EXPECT_FALSE(hasAsciiDigit(spoken)) << t.language << ": " << t.sentence;
        // Every piece reads as the sentence alone does, where the cut falls between sentences.
        if (t.sentence.back() == '.' || t.gap.empty()) {
            EXPECT_NE(spoken.find(one + t.gap + one), std::string::npos) << t.language << ": " << t.sentence;
        }
    }
    // A run of digits longer than one piece cannot be read; it comes back whole, and no piece of it is read.
    for (const std::size_t length : {std::size_t{4100}, std::size_t{10000}}) {
        const std::string digits = repeat("1234567890", length / 10);
        EXPECT_EQ(throughC(digits + " and 7.", "en"), digits + " and seven.") << length;
        const std::string grouped = "1" + repeat(" 234", length / 4);
        EXPECT_EQ(throughC("We had " + grouped + " and 7.", "fr"), "We had " + grouped + " and sept.") << length;
    }
    // Numbers side by side are no one number: a long list of them is read.
    EXPECT_EQ(throughC(repeat("7 ", 3000), "en"), repeat("seven ", 2999) + "seven");
    // A number that the reach of a piece ends in is read whole in the next one.
    const std::string words = repeat("mot ", 1021);
    EXPECT_EQ(throughC(words + "Il y a 12 345 678 901 étoiles", "fr"),
              words + "Il y a douze milliards trois cent quarante-cinq millions six cent soixante-dix-huit mille "
                      "neuf cent une étoiles");
    const std::string chinese = repeat("我有苹果", 341);
    EXPECT_EQ(throughC(chinese + "1,234,567元", "zh"), chinese + "一百二十三万四千五百六十七元");
}

TEST(GrammarReadings, PiecesEndAtSentencesBeforeClausesBeforeWords) {
    using textnorm::fst::driver::kMaxInputBytes;
    using textnorm::fst::driver::detail::piecesOf;
    const auto ends = [](const std::string& text) {
        std::vector<std::string> out;
        for (const auto& piece : piecesOf(text)) {
            EXPECT_LE(piece.text.size(), kMaxInputBytes);
            out.push_back(std::string(piece.text.substr(piece.text.size() - std::min<std::size_t>(5, piece.text.size()))));
        }
        return out;
    };
    EXPECT_EQ(piecesOf("short. Text.").size(), 1u);
    // A title or an initial before a capital does not end the sentence; a full stop before one does.
    const std::string filler = repeat("word ", (kMaxInputBytes - 40) / 5);
    EXPECT_EQ(ends(filler + "It ends. Dr. Smith came, then A. Lee " + filler)[0], "ends.");
    EXPECT_EQ(ends(filler + "no sentence ends here, but a clause " + filler)[0], "here,");
    EXPECT_EQ(ends(filler + "only words " + filler)[0].back(), 'd');
    // Without any space the cut falls between characters, never inside a run of digits.
    const std::string unspaced = repeat("个苹果12345", 2000);  // the pieces are views into it
    const auto pieces = piecesOf(unspaced);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_FALSE(pieces[i].text.back() >= '0' && pieces[i].text.back() <= '9' && pieces[i + 1].text.front() >= '0' &&
                     pieces[i + 1].text.front() <= '9');
    }
}

// "555-1234" is a telephone number, read digit by digit with its groups, not a range of two numbers.
TEST(GrammarReadings, TelephoneShapesAreReadDigitByDigit) {
    expectSpoken({
        {"en", "Call 555-1234 now.", "Call five five five, one two three four now."},
        {"en", "Call 555-123-4567 now.", "Call five five five, one two three, four five six seven now."},
        // Two round hundreds are a range, and no exchange starts with 0 or 1.
        {"en", "It rose 200-1000 points.", "It rose 200-1000 points."},
        {"en", "The 100-1234 range", "The 100-1234 range"},
    });
    const std::vector<std::pair<std::string, std::string>> chain = {
        {"Call 555-1234 now.", "Call five five five, one two three four now."},
        {"Call 555.1234 now.", "Call five five five, one two three four now."},
        {"It rose 200-1000 points.", "It rose two hundred - one thousand points."},
        {"In 1990-1995 we grew", "In nineteen ninety to nineteen ninety five we grew"},
    };
    for (const auto& [input, spoken] : chain) {
        char* out = nemo_tn_normalize_sentence(input.c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), spoken) << input;
        nemo_free_string(out);
    }
}

// The full stop that ends a sentence after an abbreviation stays with the sentence.
TEST(GrammarReadings, AFinalStopAfterAnAbbreviationStays) {
    expectSpoken({
        {"en", "We met at 5 p.m.", "We met at five p m."},
        {"en", "And so on etc.", "And so on et cetera."},
        {"en", "I have 23 apples.", "I have twenty three apples."},
        {"en", "Is it 5 p.m.?", "Is it five p m?"},
        {"de", "Wir treffen uns am 1. Okt.", "Wir treffen uns am ersten Oktober."},
        {"de", "Er kam um 5 Uhr usw.", "Er kam um fünf Uhr und so weiter."},
        {"es", "Llegamos a las 2:30 p. m.", "Llegamos a las dos y treinta de la tarde."},
        {"fr", "Rendez-vous à 5 h env.", "Rendez-vous à cinq heures environ."},
    });
}

// Before a masculine noun "primero" and "tercero" lose their last vowel, also inside a longer ordinal.
TEST(GrammarReadings, SpanishOrdinalsShortenBeforeAMasculineNoun) {
    expectSpoken({
        {"es", "El 21.º corredor", "El vigésimo primer corredor"},
        {"es", "El 1.º piso", "El primer piso"},
        {"es", "El 3.º lugar", "El tercer lugar"},
        {"es", "El 13.º puesto", "El decimotercer puesto"},
        {"es", "El 23.º capítulo.", "El vigésimo tercer capítulo."},
        {"es", "El 2.º piso", "El segundo piso"},
        // No noun after it, or a feminine one: the full form.
        {"es", "El 1.º de mayo", "El primero de mayo"},
        {"es", "Quedó 21.º en la carrera.", "Quedó vigésimo primero en la carrera."},
        {"es", "La 21.ª corredora", "La vigésima primera corredora"},
        {"es", "el 21.º", "el vigésimo primero"},
    });
}

}  // namespace
