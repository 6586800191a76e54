// Readings of the grammars that once changed what a text said or left it unread, through the C interface
// as the synthesis front ends call it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/driver.hpp"
#include "TextNorm/fst/driver_with.hpp"
#include "TextNorm/fst/engine.hpp"
#include "TextNorm/fst/languages.hpp"
#include "TextNorm/lib/c_interface.h"

namespace {

using textnorm::test::throughC;

struct ReadingCase {
    const char* language;
    std::string input;
    std::string spoken;
};

void expectSpoken(const std::vector<ReadingCase>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(throughC(c.input, c.language), c.spoken) << c.language << ": " << c.input;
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
         "Il y a douze milliards trois cent quarante-cinq millions six cent soixante-dix-huit mille neuf "
         "cent une "
         "étoiles."},
        {"fr", "Il y a 12 345 678 901 234 567 étoiles.", "Il y a 12 345 678 901 234 567 étoiles."},
        {"fr", "1 000 021 pommes", "un million vingt et une pommes"},
        {"fr", "12 345 678 901 234 567 1/2", "12 345 678 901 234 567 1/2"},
        // Spanish groups with full stops or spaces.
        {"es", "Hay 12 345 678 901 personas.",
         "Hay doce mil trescientos cuarenta y cinco millones seiscientas setenta y ocho mil novecientas una "
         "personas."},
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

// A French number that ends on millions or milliards counts its noun through "de", elided before a vowel
// or a mute h; a number that ends otherwise counts it directly.
TEST(GrammarReadings, FrenchMillionsCountTheirNounThroughDe) {
    expectSpoken({
        {"fr", "2 500 000 000 personnes", "deux milliards cinq cents millions de personnes"},
        {"fr", "2 000 000 personnes", "deux millions de personnes"},
        {"fr", "Il y a 1 000 000 000 étoiles.", "Il y a un milliard d'étoiles."},
        {"fr", "La ville compte 2 000 000 habitants.", "La ville compte deux millions d'habitants."},
        {"fr", "En 2 000 000 ans, 3 000 000 000 enfants.",
         "En deux millions d'ans, trois milliards d'enfants."},
        {"fr", "Plus de 5 000 000 utilisateurs", "Plus de cinq millions d'utilisateurs"},
        {"fr", "4 000 000 000 000 publications", "quatre billions de publications"},
        {"fr", "1000000 personnes", "un million de personnes"},
        {"fr", "-2 000 000 euros", "moins deux millions d'euros"},
        // Not ending on a scale word, or no noun after it, or "de" already written: nothing is added.
        {"fr", "2 500 000 habitants", "deux millions cinq cent mille habitants"},
        {"fr", "2 000 001 personnes", "deux millions une personnes"},
        {"fr", "2 000 021 habitants", "deux millions vingt et un habitants"},
        {"fr", "2 000 000 de personnes", "deux millions de personnes"},
        {"fr", "3 000 000 d'habitants", "trois millions d'habitants"},
        {"fr", "2 000 000 environ", "deux millions environ"},
        {"fr", "2 000 000 et 3 000 000", "deux millions et trois millions"},
        {"fr", "Il y a 12 345 678 901 234 567 000 000 habitants.",
         "Il y a 12 345 678 901 234 567 000 000 habitants."},
        {"fr", "1 000 000 €", "un million d'euros"},
        // An aspirated h keeps "de" whole; an adjective after the number is no counted noun.
        {"fr", "2 000 000 héros", "deux millions de héros"},
        {"fr", "Plus de 3 000 000 hamsters", "Plus de trois millions de hamsters"},
        {"fr", "Les 2 000 000 restants sont partis.", "Les deux millions restants sont partis."},
        {"fr", "Les 3 000 000 suivants", "Les trois millions suivants"},
        {"fr", "2 000 000 différents", "deux millions différents"},
        {"fr", "1 000 000 meilleurs", "un million meilleurs"},
    });
}

// Up to 10^15 - 1 in every language, with its own words for the large scales; longer runs as written.
TEST(GrammarReadings, NumbersAreReadUpToAQuadrillion) {
    expectSpoken({
        {"en", "8,000,000,000,000 people", "eight trillion people"},
        {"en", "999,999,999,999,999",
         "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety nine "
         "million nine "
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
        {"en", "I have 23 apples.", " "},  {"de", "Ich habe 23 Äpfel.", " "},
        {"es", "Tengo 23 manzanas.", " "}, {"fr", "J'ai 23 pommes.", " "},
        {"hi", "मेरे पास 23 सेब हैं।", " "},    {"ja", "りんごが23個あります。", ""},
        {"zh", "我有23个苹果。", ""},      {"en", "23 apples,", " "},
        {"en", "23 apples", " "},          {"zh", "23个苹果", ""},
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
        EXPECT_EQ(throughC("We had " + grouped + " and 7.", "fr"), "We had " + grouped + " and sept.")
            << length;
    }
    // Numbers side by side are no one number: a long list of them is read.
    EXPECT_EQ(throughC(repeat("7 ", 3000), "en"), repeat("seven ", 2999) + "seven");
    // A number that the reach of a piece ends in is read whole in the next one.
    const std::string words = repeat("mot ", 1021);
    EXPECT_EQ(throughC(words + "Il y a 12 345 678 901 étoiles", "fr"),
              words +
                  "Il y a douze milliards trois cent quarante-cinq millions six cent soixante-dix-huit mille "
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
            out.push_back(std::string(
                piece.text.substr(piece.text.size() - std::min<std::size_t>(5, piece.text.size()))));
        }
        return out;
    };
    EXPECT_EQ(piecesOf("short. Text.").size(), 1u);
    // A title or an initial before a capital does not end the sentence; a full stop before one does.
    const std::string filler = repeat("word ", (kMaxInputBytes - 40) / 5);
    EXPECT_EQ(ends(filler + "It ends. Dr. Smith came, then A. Lee " + filler)[0], "ends.");
    EXPECT_EQ(ends(filler + "no sentence ends here, but a clause " + filler)[0], "here,");
    EXPECT_EQ(ends(filler + "only words " + filler)[0].back(), 'd');
    // A piece cut after a title's stop takes no stop of its own in the reading.
    const std::string title = repeat("word ", 817) + "Dr. Smithsonian came";
    ASSERT_EQ(ends(title)[0], "d Dr.");
    EXPECT_EQ(throughC(title, "en"), repeat("word ", 817) + "doctor Smithsonian came");
    // Without any space the cut falls between characters, never inside a run of digits.
    const std::string unspaced = repeat("个苹果12345", 2000);  // the pieces are views into it
    const auto pieces = piecesOf(unspaced);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_FALSE(pieces[i].text.back() >= '0' && pieces[i].text.back() <= '9' &&
                     pieces[i + 1].text.front() >= '0' && pieces[i + 1].text.front() <= '9');
    }
}

// A cut inside a long sentence never splits what one class reads: wherever the reach of a piece ends in
// the sentence, the text reads as its two parts read alone.
TEST(GrammarReadings, ACutNeverSplitsAReading) {
    const std::vector<std::pair<const char*, std::string>> sentences = {
        {"en", "we paid $5 million for it"},           {"en", "we met on March 25, 2008 there"},
        {"en", "it weighs 25 kg and costs $3.50 now"}, {"de", "wir kamen am 3. Mai 2023 um 14:30 Uhr an"},
        {"de", "es wiegt 25 kg und kostet 5 Mio. €"},  {"es", "hay 1.000.000 de personas aquí"},
        {"es", "el 15 de marzo de 2024 a las 9:45"},   {"fr", "il y a 2 000 000 d'habitants ici"},
        {"fr", "le 15 mars 2024 à 9 h 45 environ"},    {"hi", "कीमत ₹1,500 और 25 kg है"},
    };
    // 4050 bytes of words no grammar reads, so that the reach of the first piece ends inside the sentence.
    const std::string filler = repeat("ab ", 1350);
    for (const auto& [language, sentence] : sentences) {
        const std::string alone = throughC(sentence, language);
        ASSERT_FALSE(hasAsciiDigit(alone)) << alone;
        for (std::size_t shift = 0; shift < 40 && shift < sentence.size(); shift += 3) {
            const std::string prefix = std::string(shift + 1, 'x') + " " + filler;
            EXPECT_EQ(throughC(prefix + sentence, language), prefix + alone)
                << language << ": " << sentence << " " << shift;
        }
    }
    // A sentence longer than the reach whose every clause end lies inside a date: the cut falls at a word
    // end.
    const std::string dates = repeat("on March 25, 2008 we met and ", 150);
    EXPECT_EQ(throughC(dates + "left", "en"),
              repeat("on march twenty fifth two thousand eight we met and ", 150) + "left");
    // Without spaces the cut falls between two characters, and not inside a reading either.
    const std::vector<std::pair<const char*, std::string>> unspaced = {
        {"zh", "2025年3月4日我用¥1,980买了5kg大米"},
        {"ja", "2025/3/4の14:30に5kgの米を¥1,980で買った"},
    };
    for (const auto& [language, sentence] : unspaced) {
        const std::string alone = throughC(sentence, language);
        ASSERT_FALSE(hasAsciiDigit(alone)) << alone;
        // 4068 bytes of text without digits, then the sentence: the reach ends in its first 28 bytes.
        const std::string words = repeat(language == std::string("zh") ? "我有苹果" : "りんごを", 339);
        for (std::size_t shift = 0; shift < 28 && shift < sentence.size(); shift += 3) {
            const std::string prefix = repeat("あ", shift / 3) + words;
            EXPECT_EQ(throughC(prefix + sentence, language), prefix + alone)
                << language << ": " << sentence << " " << shift;
        }
    }
}

// In a run of dates every comma is inside one ("March 25, 2008"): the word ends beside the commas are
// tried in the same turn, so a cut costs a few grammar calls rather than some for each comma first.
TEST(GrammarReadings, ACutIsFoundInAFewGrammarCalls) {
    using namespace textnorm::fst;
    using driver::kMaxInputBytes;
    const Grammar& classify = en::CLASSIFY.get();
    std::size_t calls = 0;
    const auto apply = [&](const Grammar& grammar, std::string_view input) {
        ++calls;
        return engine::apply(grammar, input);
    };
    const driver::detail::CutCheck keeps = [&](std::string_view whole, std::size_t cut) {
        return driver::detail::cutKeepsReadings(apply, classify, whole, cut);
    };
    for (const std::string unit :
         {"on March 25, 2008 we met and ", "March 3, 2024, ", "we paid $5 million, then "}) {
        const std::string text = repeat(unit, 5 * kMaxInputBytes / unit.size());
        calls = 0;
        const auto pieces = driver::detail::piecesOf(text, keeps);
        ASSERT_GE(pieces.size(), 5u);
        // Three calls a place: no more than three places tried per cut.
        EXPECT_LE(calls, 9 * (pieces.size() - 1)) << unit;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const std::size_t start = static_cast<std::size_t>(pieces[i].text.data() - text.data());
            EXPECT_TRUE(keeps(std::string_view(text).substr(start), pieces[i].text.size())) << unit << i;
        }
    }
}

// Where no place within reach keeps the readings whole (in text without spaces the plain words around a
// cut read as one token), the search gives up after eight places of each kind it meets: here clause
// ends and places between characters, or word ends and places between characters.
TEST(GrammarReadings, ACutSoughtInVainCostsABoundedFewGrammarCalls) {
    using namespace textnorm::fst;
    using driver::kMaxInputBytes;
    std::size_t calls = 0;
    const auto apply = [&](const Grammar& grammar, std::string_view input) {
        ++calls;
        return engine::apply(grammar, input);
    };
    const std::vector<std::pair<LazyGrammar*, std::string>> runs = {
        {&ja::CLASSIFY, "私たちは会議で話し合い、"},
        {&zh::CLASSIFY, "我们在会议上讨论了计划，"},
        {&de::CLASSIFY, "€ 20,50 "}};
    for (const auto& [grammar, unit] : runs) {
        const Grammar& classify = grammar->get();
        const driver::detail::CutCheck keeps = [&](std::string_view whole, std::size_t cut) {
            return driver::detail::cutKeepsReadings(apply, classify, whole, cut);
        };
        const std::string text = repeat(unit, 3 * kMaxInputBytes / unit.size());
        calls = 0;
        const auto pieces = driver::detail::piecesOf(text, keeps);
        ASSERT_GE(pieces.size(), 3u);
        // Three calls a place, sixteen places a cut.
        EXPECT_LE(calls, 48 * (pieces.size() - 1)) << unit;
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
        // The stop stays inside the closing bracket or quote that ends the text.
        {"en", "(We met at 5 p.m.)", "(We met at five p m.)"},
        {"en", "He said \"It was 5 p.m.\"", "He said \"It was five p m.\""},
        {"de", "(Wir treffen uns am 1. Okt.)", "(Wir treffen uns am ersten Oktober.)"},
    });
}

// Inside a text too: an abbreviation's stop before the capital of a new sentence ends that sentence,
// while a capitalised word that goes on with the time (a zone, a day, a month) takes no stop.
TEST(GrammarReadings, AStopAfterAnAbbreviationEndsASentenceInsideAText) {
    expectSpoken({
        {"en", "We met at 5 p.m. Then we left.", "We met at five p m. Then we left."},
        {"en", "It starts at 9 a.m. The doors open early.", "It starts at nine a m. The doors open early."},
        {"en", "Open until 10 P.M. We close on Sundays.", "Open until ten p m. We close on Sundays."},
        {"en", "Come at 5p.m.  \"Bring food,\" he said.", "Come at five p m.  \"Bring food,\" he said."},
        {"en", "At 7 a.m. I ran. At 5 p.m. I swam.", "At seven a m. I ran. At five p m. I swam."},
        {"en", "She works for Acme Inc. They pay well.", "She works for Acme incorporated. They pay well."},
        // A closing bracket or quote after the stop, a capital that is no ASCII letter.
        {"en", "(We met at 5 p.m.) Then we left.", "(We met at five p m.) Then we left."},
        {"en", "\"We met at 5 p.m.\" Then we left.", "\"We met at five p m.\" Then we left."},
        {"es", "Llegamos a las 8 a. m. \u00C9l se fue.", "Llegamos a las ocho de la mañana. \u00C9l se fue."},
        {"fr", "Il y avait 5 km env. \u00C7a suffit.", "Il y avait cinq kilomètres environ. \u00C7a suffit."},
        // The time goes on, or no sentence starts.
        {"en", "The call is at 5 p.m. Eastern.", "The call is at five p m Eastern."},
        {"en", "The call is at 5 p.m. EST today.", "The call is at five p m EST today."},
        {"en", "See you at 9 a.m. Monday, then.", "See you at nine a m Monday, then."},
        {"en", "Due at 5 p.m. March 3.", "Due at five p m march third."},
        {"en", "We met at 5 p.m. and left.", "We met at five p m and left."},
        {"en", "We met at 5 p.m. \u00E9mile left.", "We met at five p m \u00E9mile left."},
        {"en", "We met at 5 p.m.) and left.", "We met at five p m) and left."},
        {"en", "Dr. Smith came at 5 p.m. on Monday.", "doctor Smith came at five p m on Monday."},
        {"en", "Ask Dr. Smith.", "Ask doctor Smith."},
        {"de", "Wir treffen uns am 1. Okt. Dann gehen wir.",
         "Wir treffen uns am ersten Oktober. Dann gehen wir."},
    });
}

// Every abbreviation a grammar reads with its stop, in every language: the stop ends the sentence before
// a new one, and only there; titles and the like never end one.
TEST(GrammarReadings, EveryAbbreviationKeepsTheStopThatEndsItsSentence) {
    expectSpoken({
        {"en", "We saw John Smith Jr. Then we left.", "We saw John Smith junior. Then we left."},
        {"en", "We sold it for $5 approx. Then we left.",
         "We sold it for five dollars approximately. Then we left."},
        {"en", "He lives on Main Rd. The house is blue.", "He lives on Main road. The house is blue."},
        {"en", "Meet me on 5th Ave. It is near.", "Meet me on fifth avenue. It is near."},
        {"en", "Ask Dr. Smith. He knows.", "Ask doctor Smith. He knows."},
        {"en", "It was Mr. Brown vs. Mrs. Green.", "It was mister Brown versus missus Green."},
        {"en", "Fruit, e.g. Apples, is good.", "Fruit, for example Apples, is good."},
        {"es", "Son las 8 a. m. Luego salimos.", "Son las ocho de la mañana. Luego salimos."},
        {"es", "Son las 2:30 p. m. Luego salimos.", "Son las dos y treinta de la tarde. Luego salimos."},
        {"es", "Vive en EE. UU. Luego volvió.", "Vive en Estados Unidos. Luego volvió."},
        {"es", "Habló con el Sr. López.", "Habló con el señor López."},
        {"es", "Fueron 5 km aprox. Luego salimos.",
         "Fueron cinco kilómetros aproximadamente. Luego salimos."},
        {"de", "Wir sehen uns am 3. Jan. Dann feiern wir.",
         "Wir sehen uns am dritten Januar. Dann feiern wir."},
        {"de", "Es dauert 5 Min. Danach gehen wir.", "Es dauert fünf Minuten. Danach gehen wir."},
        {"de", "Äpfel, z. B. Birnen usw. Dann gehen wir.",
         "Äpfel, zum Beispiel Birnen und so weiter. Dann gehen wir."},
        {"de", "Das kostet 5 Mio. Euro.", "Das kostet fünf Millionen Euro."},
        {"de", "Frag Dr. Weber.", "Frag Doktor Weber."},
        {"fr", "Rendez-vous à 5 h env. Ensuite on part.",
         "Rendez-vous à cinq heures environ. Ensuite on part."},
        {"fr", "Voir M. Dupont.", "Voir monsieur Dupont."},
        {"fr", "Des fruits, p. ex. Des pommes.", "Des fruits, par exemple Des pommes."},
    });
}

// A title written with its stop, or without it where the language writes it so, is said in full before
// the name and leaves no stop behind it.
TEST(GrammarReadings, ATitleBeforeANameLeavesNoStop) {
    expectSpoken({
        {"fr", "Il voit le Dr. Martin demain.", "Il voit le docteur Martin demain."},
        {"fr", "Il voit le Dr Martin demain.", "Il voit le docteur Martin demain."},
        {"fr", "Le Pr. Durand et le Pr Roux.", "Le professeur Durand et le professeur Roux."},
        {"fr", "Mme. Dupont et Mlle. Roux arrivent.", "madame Dupont et mademoiselle Roux arrivent."},
        {"fr", "Mmes. Dupont et Roux arrivent.", "mesdames Dupont et Roux arrivent."},
        {"fr", "Elle prie St. Martin et Ste. Anne.", "Elle prie saint Martin et sainte Anne."},
        {"fr", "Il habite 5 bd. Voltaire.", "Il habite cinq boulevard Voltaire."},
        {"fr", "MM. Dupont et Roux.", "messieurs Dupont et Roux."},
        {"en", "We met Dr. Martin, Prof. Roux and Mt. Hood.",
         "We met doctor Martin, professor Roux and mount Hood."},
        {"en", "We met Mr. Martin and Mrs. Roux and Ms. Lee.",
         "We met mister Martin and missus Roux and miz Lee."},
        {"es", "Vimos al Dr. Martín y a la Dra. Ruiz.", "Vimos al doctor Martín y a la doctora Ruiz."},
        {"es", "Vimos al Sr. Martín, a la Sra. Ruiz y a la Srta. Gil.",
         "Vimos al señor Martín, a la señora Ruiz y a la señorita Gil."},
        {"es", "Vive en la Avda. Libertad y en la Av. Sol.",
         "Vive en la avenida Libertad y en la avenida Sol."},
        {"de", "Wir sahen Dr. Martin, Prof. Roux, Hr. Lang und Fr. Kurz.",
         "Wir sahen Doktor Martin, Professor Roux, Herr Lang und Frau Kurz."},
        {"de", "Er wohnt in St. Gallen.", "Er wohnt in Sankt Gallen."},
    });
}

// Where every noun has a capital, or a title may end a sentence, a capital after an abbreviation that
// leads tells nothing, but a word that opens sentences does: the stop before it ends the sentence ("Fr."
// is also the franc).
TEST(GrammarReadings, ASentenceOpenerEndsTheSentenceAfterALeadingAbbreviation) {
    expectSpoken({
        {"de", "Es kostet 5 Fr. Dann gehen wir.", "Es kostet fünf Franken. Dann gehen wir."},
        {"de", "Es kostet 5 Fr. Wir zahlen bar.", "Es kostet fünf Franken. Wir zahlen bar."},
        {"de", "Es kostet 5 Mio. Dann gehen wir.", "Es kostet fünf Millionen. Dann gehen wir."},
        {"de", "Es kostet 5 Mrd. Aber das reicht.", "Es kostet fünf Milliarden. Aber das reicht."},
        {"de", "Frag Dr. Weber. Er weiß es.", "Frag Doktor Weber. Er weiß es."},
        {"de", "Es kostet 5 Fr. \"Dann gehen wir.\"", "Es kostet fünf Franken. \"Dann gehen wir.\""},
        // A name or a noun goes on with the abbreviation.
        {"de", "Es kostet 5 Mio. Euro.", "Es kostet fünf Millionen Euro."},
        {"de", "Die Fr. Meier kommt.", "Die Frau Meier kommt."},
        {"de", "Die Fr. Meier kommt. Dann gehen wir.", "Die Frau Meier kommt. Dann gehen wir."},
        {"de", "Wir fragen z. B. Sie.", "Wir fragen zum Beispiel Sie."},
        // French titles are read with their stop too, and a word that opens sentences still ends one there.
        {"fr", "J'ai vu le Dr. Il était malade.", "J'ai vu le docteur. Il était malade."},
        {"fr", "Il est au bd. Puis il part.", "Il est au boulevard. Puis il part."},
        {"fr", "C'est Mme. Dupont. Elle arrive.", "C'est madame Dupont. Elle arrive."},
        {"en", "I met the Dr. Then I left.", "I met the doctor. Then I left."},
        {"en", "We met Dr. Martin. Then we left.", "We met doctor Martin. Then we left."},
        {"es", "Es el Sr. Luego vino.", "Es el señor. Luego vino."},
        {"es", "Vi al Sr. Pérez ayer.", "Vi al señor Pérez ayer."},
    });
}

// After an abbreviation read with its stop, nouns and names go on with a capital (every German noun, the
// rest of a name); only a word that opens sentences in the language ends one there. Where the writer's
// capital is the only sign (a mis-capitalised "Abends"), it is taken at its word.
TEST(GrammarReadings, OnlyAWordThatOpensSentencesEndsOneAfterAnAbbreviation) {
    expectSpoken({
        {"de", "Sie hat am 5. Jan. Geburtstag.", "Sie hat am fünften Januar Geburtstag."},
        {"de", "Wir haben am 3. Okt. Feiertag.", "Wir haben am dritten Oktober Feiertag."},
        {"de", "Er hat am 24. Dez. Urlaub.", "Er hat am vierundzwanzigsten Dezember Urlaub."},
        {"de", "Bis zum 15. Sept. Zeit haben wir.", "Bis zum fünfzehnten September Zeit haben wir."},
        {"de", "Der Zug hatte 2 Std. Verspätung.", "Der Zug hatte zwei Stunden Verspätung."},
        {"de", "Der Flug hat 3 Std. Verspätung.", "Der Flug hat drei Stunden Verspätung."},
        {"de", "Nach 2 Std. Wartezeit kam er.", "Nach zwei Stunden Wartezeit kam er."},
        {"de", "Wir brauchen ca. 5 Std. Arbeit dafür.", "Wir brauchen circa fünf Stunden Arbeit dafür."},
        {"de", "Wir hatten 3 Min. Pause.", "Wir hatten drei Minuten Pause."},
        {"de", "Es dauert ca. 10 Min. Fahrzeit.", "Es dauert circa zehn Minuten Fahrzeit."},
        {"de", "Das Meeting am 4. Nov. Findet statt.", "Das Meeting am vierten November Findet statt."},
        {"de", "Es kostet 5 Fr. Eintritt.", "Es kostet fünf Franken Eintritt."},
        {"de", "Die Firma hat 5 Mio. Schulden.", "Die Firma hat fünf Millionen Schulden."},
        {"de", "Das kostet ca. Hundert Euro.", "Das kostet circa Hundert Euro."},
        {"de", "Wir kommen ca. Ende Mai zurück.", "Wir kommen circa Ende Mai zurück."},
        {"de", "Wir sehen uns am 3. Jan. Nachmittags ist frei.",
         "Wir sehen uns am dritten Januar. Nachmittags ist frei."},
        {"de", "Wir kamen am 3. Okt. Abends an.", "Wir kamen am dritten Oktober. Abends an."},
        {"de", "Es dauert 2 Std. Über Nacht bleiben wir.", "Es dauert zwei Stunden. Über Nacht bleiben wir."},
        {"de", "Es dauert 2 Std. Sie kommt auch.", "Es dauert zwei Stunden. Sie kommt auch."},
        {"de", "Fragen Sie z. B. Ihr Team.", "Fragen Sie zum Beispiel Ihr Team."},
        // After one that comes before what it names, such a word is what it names; an elided article is not.
        {"de", "Das betrifft z. B. Sie und mich.", "Das betrifft zum Beispiel Sie und mich."},
        {"de", "Es ist Pflicht, d. h. Sie müssen es tun.", "Es ist Pflicht, das heißt Sie müssen es tun."},
        {"en", "Mr. A said hello.", "mister A said hello."},
        {"fr", "Il a vu M. Le maire hier.", "Il a vu monsieur Le maire hier."},
        {"fr", "Des fruits, p. ex. Les pommes.", "Des fruits, par exemple Les pommes."},
        {"fr", "J'ai vu le Dr. L'équipe est partie.", "J'ai vu le docteur. L'équipe est partie."},
        {"es", "Vive en la Av. Los leones.", "Vive en la avenida Los leones."},
        // A bracket is looked into.
        {"de", "Es dauert 2 Std. (Dann gehen wir.)", "Es dauert zwei Stunden. (Dann gehen wir.)"},
        {"en", "We saw John Smith Jr. (He waved.)", "We saw John Smith junior. (He waved.)"},
        {"en", "We saw John Smith Jr. (Sr. was away.)", "We saw John Smith junior (senior was away.)"},
        {"en", "Ask Sr. Garcia. He knows.", "Ask senior Garcia. He knows."},
        {"en", "Meet Sr. Lopez at noon.", "Meet senior Lopez at noon."},
        {"en", "Martin Luther King Jr. Day is a holiday.", "Martin Luther King junior Day is a holiday."},
        {"en", "We went to the Sunset Blvd. Hotel for dinner.",
         "We went to the Sunset boulevard Hotel for dinner."},
        {"en", "Take the Elm Ave. Bridge to get there.", "Take the Elm avenue Bridge to get there."},
        {"en", "The Fifth Ave. Parade starts at noon.", "The Fifth avenue Parade starts at noon."},
        {"en", "The Acme Corp. Headquarters moved to Texas.",
         "The Acme corporation Headquarters moved to Texas."},
        {"en", "He works at the Acme Ltd. Office in London.",
         "He works at the Acme limited Office in London."},
        {"en", "The Acme Inc. Board met on Monday.", "The Acme incorporated Board met on Monday."},
        {"en", "The meeting with Acme Corp. Sales team went well.",
         "The meeting with Acme corporation Sales team went well."},
        {"en", "He works for Acme Inc. CEO Jane Doe hired him.",
         "He works for Acme incorporated CEO Jane Doe hired him."},
        // A time's suffix and a few adverbs close what they belong to: after them a capital, as after any
        // word, starts a sentence (a mis-capitalised "Ten" too) unless it goes on with a time.
        {"en", "It was approx. Ten people", "It was approximately. Ten people"},
        {"en", "We meet at 10 a.m. Bring your laptop.", "We meet at ten a m. Bring your laptop."},
        {"en", "The call is at 5 p.m. Eastern.", "The call is at five p m Eastern."},
        {"es", "Son las 8 a. m. Pedro llegó tarde.", "Son las ocho de la mañana. Pedro llegó tarde."},
        {"es", "Vive en EE. UU. Pedro llegó tarde.", "Vive en Estados Unidos. Pedro llegó tarde."},
        {"fr", "Il y avait 5 km env. Pierre était fatigué.",
         "Il y avait cinq kilomètres environ. Pierre était fatigué."},
        {"en", "Sammy Davis Jr. Was a singer.", "Sammy Davis junior Was a singer."},
        {"en", "We met John Smith Jr. Yesterday.", "We met John Smith junior. Yesterday."},
        {"en", "We climbed Mt. Everest.", "We climbed mount Everest."},
        {"en", "Cities, e.g. Paris, are big.", "Cities, for example Paris, are big."},
        {"en", "It was the US vs. Germany final.", "It was the US versus Germany final."},
        {"en", "Bands, e.g. The Beatles, played.", "Bands, for example The Beatles, played."},
        {"en", "He works at Acme Inc. The pay is good.", "He works at Acme incorporated. The pay is good."},
        {"en", "She lives on Elm Ave. Bring your laptop.", "She lives on Elm avenue. Bring your laptop."},
        {"en", "We met at 5 p.m. \"Bring food,\" he said.", "We met at five p m. \"Bring food,\" he said."},
        {"es", "El Dr. Pérez vive en la Avda. Central.", "El doctor Pérez vive en la avenida Central."},
        {"es", "Vive en la Av. Los Leones.", "Vive en la avenida Los Leones."},
        {"es", "Son las 8 a. m. La reunión empieza.", "Son las ocho de la mañana. La reunión empieza."},
        {"es", "Son las 8 a. m. ¿Vienes?", "Son las ocho de la mañana. ¿Vienes?"},
        {"fr", "Il voit le Dr. Martin demain.", "Il voit le docteur Martin demain."},
        {"fr", "Mlle. Durand arrive.", "mademoiselle Durand arrive."},
        {"fr", "Il habite bd. Saint-Germain.", "Il habite boulevard Saint-Germain."},
        {"fr", "M. Le Maire a parlé.", "monsieur Le Maire a parlé."},
        {"fr", "Il y avait 5 km env. Le chemin était long.",
         "Il y avait cinq kilomètres environ. Le chemin était long."},
        {"fr", "Il y avait 5 km env. L'équipe est partie.",
         "Il y avait cinq kilomètres environ. L'équipe est partie."},
        {"fr", "Il y avait 5 km env. C'est loin.", "Il y avait cinq kilomètres environ. C'est loin."},
        // English abbreviations in text of other scripts are not read, and end nothing.
        {"hi", "मैं Dr. Smith से 5 p.m. को मिला।", "मैं डॉक्टर Smith से पाँच p.m. को मिला।"},
        {"hi", "डॉ. शर्मा 10 बजे आए।", "डॉक्टर शर्मा दस बजे आए।"},
        {"hi", "वह Elm Ave. Bridge पर रहता है।", "वह Elm Ave. Bridge पर रहता है।"},
        {"ja", "私はDr. Smithに会いました。", "私はDr. Smithに会いました。"},
        {"zh", "我在5 p.m. Beijing时间见了Dr. Wang。", "我在五 p.m. Beijing时间见了Dr. Wang。"},
        {"zh", "他住在Elm Ave. Beijing。", "他住在Elm Ave. Beijing。"},
    });
}

// A space groups thousands in German, French and Spanish, but numbers side by side may also be a list:
// those of three digits before a conjunction and one more, or after a plural noun of numbered things, are
// read one by one; any other run of groups is one number, with its decimals, currency and noun.
TEST(GrammarReadings, NumbersInAListAreNoGroupsOfOneNumber) {
    expectSpoken({
        {"es", "Los asientos 101 102 y 103 están libres.",
         "Los asientos ciento uno ciento dos y ciento tres están libres."},
        {"es", "Los números 100 200 300 ganaron.", "Los números cien doscientos trescientos ganaron."},
        {"es", "Los números 100 200 300.", "Los números cien doscientos trescientos."},
        {"es", "¿Cuáles? ¡Números 100 200 300!", "¿Cuáles? ¡Números cien doscientos trescientos!"},
        {"es", "Quedan 101 102 y 103.", "Quedan ciento uno ciento dos y ciento tres."},
        {"es", "Los asientos 99 100 y 101 están libres.",
         "Los asientos noventa y nueve cien y ciento uno están libres."},
        {"es", "Tenemos 2 500 y 3 000 libros.", "Tenemos dos mil quinientos y tres mil libros."},
        {"es", "Tenemos 2 500 y 3 000.", "Tenemos dos mil quinientos y tres mil."},
        {"es", "Entre 10 000 y 20 000 euros.", "Entre diez mil y veinte mil euros."},
        // Without a noun the numbers of a list look alike; a grouped number and one more do not.
        {"es", "La suma de 1 234 y 5 es 1 239.",
         "La suma de mil doscientos treinta y cuatro y cinco es mil doscientos treinta y nueve."},
        {"es", "Hay 120 500 y 3 más.", "Hay ciento veinte mil quinientos y tres más."},
        {"es", "Las filas 120 500 y 3.", "Las filas ciento veinte quinientos y tres."},
        {"fr", "La somme de 1 234 et 5 fait 1 239.",
         "La somme de mille deux cent trente-quatre et cinq fait mille deux cent trente-neuf."},
        {"de", "Die Summe von 12 345 und 5.",
         "Die Summe von zwölftausenddreihundertfünfundvierzig und fünf."},
        {"fr", "Les sièges 101 102 et 103 sont libres.",
         "Les sièges cent un cent deux et cent trois sont libres."},
        {"fr", "Les numéros 100 200 300 ont gagné.", "Les numéros cent deux cents trois cents ont gagné."},
        {"fr", "Il y a 2 500 et 3 000 personnes.", "Il y a deux mille cinq cents et trois mille personnes."},
        {"de", "Die Plätze 101 102 und 103 sind frei.",
         "Die Plätze einhunderteins einhundertzwei und einhundertdrei sind frei."},
        {"de", "Es gibt 2 500 und 3 000 Menschen.",
         "Es gibt zweitausendfünfhundert und dreitausend Menschen."},
        // Spanish reads a space, a no-break, a thin or a narrow space between groups as it reads a full stop.
        {"es", "Hay 12 345 personas.", "Hay doce mil trescientas cuarenta y cinco personas."},
        {"es", "Pagó 10 000 € ayer.", "Pagó diez mil euros ayer."},
        {"es", "El total es 1 234,56 €.",
         "El total es mil doscientos treinta y cuatro euros con cincuenta y seis céntimos."},
        {"es", "Pagó 1\u202F234,56 € ayer.",
         "Pagó mil doscientos treinta y cuatro euros con cincuenta y seis céntimos ayer."},
        {"es", "Hay 12\u00A0345 y 12\u2009345 libros.",
         "Hay doce mil trescientos cuarenta y cinco y doce mil trescientos cuarenta y cinco libros."},
        {"es", "Pesa 1 234 567,89 kg.",
         "Pesa un millón doscientos treinta y cuatro mil quinientos sesenta y siete coma ocho nueve "
         "kilogramos."},
        {"es", "Mide 12 345,5 m.", "Mide doce mil trescientos cuarenta y cinco coma cinco metros."},
        {"es", "La cifra es 3 500,75.", "La cifra es tres mil quinientos coma setenta y cinco."},
        {"es", "Tiene 21 000 000 000 000 casas.", "Tiene veintiún billones de casas."},
        {"es", "La población es 47 000 000 habitantes.",
         "La población es cuarenta y siete millones de habitantes."},
        {"es", "Hay 200 000 000 001 casas.", "Hay doscientos mil millones una casas."},
        {"fr", "Il y a 12\u2009345 personnes.", "Il y a douze mille trois cent quarante-cinq personnes."},
        {"de", "Es gibt 12\u2009345 Menschen.", "Es gibt zwölftausenddreihundertfünfundvierzig Menschen."},
        // A range is left whole, as with full stops ("1.000–2.000"), not read from its first group on.
        {"es", "Cuesta 1 000–2 000 € o 1.000–2.000 €.", "Cuesta 1 000–2 000 € o 1.000–2.000 €."},
        {"de", "Von 10 000–20 000 Euro.", "Von 10 000–20 000 Euro."},
        {"fr", "De 1 000-2 000 euros.", "De 1 000-2 000 euros."},
        // Nine digits from 6 on in groups of three are a Spanish mobile number, what follows it counted or
        // not.
        {"es", "Llama al 612 345 678 ahora.",
         "Llama al seis uno dos, tres cuatro cinco, seis siete ocho ahora."},
        {"es", "Llama al +34 612 345 678 esta tarde.",
         "Llama al más tres cuatro, seis uno dos, tres cuatro cinco, seis siete ocho esta tarde."},
    });
}

// A scale word after an amount takes the currency written before or after it: "fünf Millionen Euro", not
// "fünf Euro Millionen" or a sign the voice cannot say.
TEST(GrammarReadings, AnAmountWithAScaleWordKeepsItsCurrency) {
    expectSpoken({
        {"de", "Das kostet € 5 Mio.", "Das kostet fünf Millionen Euro."},
        {"de", "Das kostet 5 Mio. €.", "Das kostet fünf Millionen Euro."},
        {"de", "Das kostet 1 Mio. € und 1,5 Mrd. $.",
         "Das kostet eine Million Euro und eins Komma fünf Milliarden Dollar."},
        {"de", "Das kostet €5 Mrd. Dann gehen wir.", "Das kostet fünf Milliarden Euro. Dann gehen wir."},
        {"de", "Das kostet 5 Mio. Euro.", "Das kostet fünf Millionen Euro."},
        {"es", "Cuesta € 5 millones.", "Cuesta cinco millones de euros."},
        {"es", "Cuesta 5 millones €.", "Cuesta cinco millones de euros."},
        {"es", "Cuesta 1 millón € y 21 millones $.",
         "Cuesta un millón de euros y veintiún millones de dólares."},
        {"es", "Cuesta 1,5 millones € o 3 mil millones £.",
         "Cuesta uno coma cinco millones de euros o tres mil millones de libras."},
        {"es", "Cuesta 5 millones de euros.", "Cuesta cinco millones de euros."},
        {"fr", "Cela coûte 5 millions €.", "Cela coûte cinq millions d'euros."},
        {"fr", "Cela coûte € 5 millions.", "Cela coûte cinq millions d'euros."},
        {"fr", "Cela coûte 1,5 million € et 2,5 milliards $.",
         "Cela coûte un virgule cinq million d'euros et deux virgule cinq milliards de dollars."},
    });
}

// A title after a word that asks for another case takes its ending; a Chinese year is said digit by digit
// also with a time after the date; the sides of a size are said with "by"; a whole number and a fraction
// sign apart are one mixed number; "°" before a feminine noun an ordinal counts is the ordinal mark.
TEST(GrammarReadings, CasesYearsSizesAndMixedNumbersAreSaid) {
    expectSpoken({
        {"de", "Sie kam mit Hr. Schulz an.", "Sie kam mit Herrn Schulz an."},
        {"de", "An Hr. Müller und für den Hr. Direktor.", "An Herrn Müller und für den Herrn Direktor."},
        {"de", "Sehr geehrter Hr. Schulz, Hr. Lang kommt.", "Sehr geehrter Herr Schulz, Herr Lang kommt."},
        {"zh", "会议在2025年3月15日9点30分。", "会议在二零二五年三月十五日九点三十分。"},
        {"zh", "会议在2025年3月15日9点半开始。", "会议在二零二五年三月十五日九点半开始。"},
        {"zh", "会议在2025年3月15日14:30。", "会议在二零二五年三月十五日十四点三十分。"},
        {"en", "The room is 20 x 30 ft, about 55 m².",
         "The room is twenty by thirty feet, about fifty five square meters."},
        {"en", "The board is 2×4×8 m long.", "The board is two by four by eight meters long."},
        {"en", "It took 2 ½ hours.", "It took two and a half hours."},
        {"de", "Es dauerte 2 ½ Stunden.", "Es dauerte zweieinhalb Stunden."},
        {"es", "Son 3 ½ kilos.", "Son tres y medio kilos."},
        {"es", "La 2° vez fue mejor.", "La segunda vez fue mejor."},
        {"es", "El 2° piso y la 3° edición.", "El segundo piso y la tercera edición."},
    });
}

// German ordinal endings follow the word before, on the ordinal path and the date path alike: "-e" after
// a der-word, "-en" after a word that asks for the dative or the accusative, and after a bare ein-word
// "-er" or, before a neuter noun, "-es" (a feminine noun would have had "eine"); a date's month is
// masculine, and with no article at all the day is "dritter".
TEST(GrammarReadings, GermanOrdinalEndingsFollowTheWordBefore) {
    expectSpoken({
        {"de", "Dann kam der 2. Januar.", "Dann kam der zweite Januar."},
        {"de", "Der 2. Januar ist kalt.", "Der zweite Januar ist kalt."},
        {"de", "Heute ist der 2. Januar 2025.", "Heute ist der zweite Januar zweitausendfünfundzwanzig."},
        {"de", "Das war jeder 3. Januar.", "Das war jeder dritte Januar."},
        {"de", "Dieser 3. März war kalt.", "Dieser dritte März war kalt."},
        {"de", "Der 3. Platz ging an ihn.", "Der dritte Platz ging an ihn."},
        {"de", "die 3. Klasse und das 3. Auto", "die dritte Klasse und das dritte Auto"},
        {"de", "diese 3. Runde und dieses 3. Spiel", "diese dritte Runde und dieses dritte Spiel"},
        {"de", "der 1. bis 3. Juni", "der erste bis dritte Juni"},
        {"de", "vom 1. bis 3. Juni", "vom ersten bis dritten Juni"},
        {"de", "Am 2. Januar kam er.", "Am zweiten Januar kam er."},
        {"de", "Bis zum 2. Januar.", "Bis zum zweiten Januar."},
        {"de", "Berlin, den 3. April", "Berlin, den dritten April"},
        {"de", "des 2. Januar", "des zweiten Januar"},
        {"de", "Er wohnt überm 2. Stock, sie vorm 3. Tor.",
         "Er wohnt überm zweiten Stock, sie vorm dritten Tor."},
        {"de", "einen 3. Versuch, einem 3. Versuch, einer 3. Frau",
         "einen dritten Versuch, einem dritten Versuch, einer dritten Frau"},
        {"de", "Ein 3. Versuch folgt.", "Ein dritter Versuch folgt."},
        {"de", "Das war sein 100. Geburtstag.", "Das war sein einhundertster Geburtstag."},
        {"de", "Es war kein 3. Platz.", "Es war kein dritter Platz."},
        {"de", "Es war ein 3. Januar.", "Es war ein dritter Januar."},
        {"de", "Er kam ein 2. Mal.", "Er kam ein zweites Mal."},
        {"de", "Das ist ihr 3. Kind und unser 2. Häuschen.",
         "Das ist ihr drittes Kind und unser zweites Häuschen."},
        {"de", "mein 1.000. Spiel", "mein eintausendstes Spiel"},
        {"de", "ein 2. Kuchen und ein 2. Tormann", "ein zweiter Kuchen und ein zweiter Tormann"},
        {"de", "Wir haben ein 2. Zimmer und ein 3. Kinderzimmer.",
         "Wir haben ein zweites Zimmer und ein drittes Kinderzimmer."},
        {"de", "ein 2. Ergebnis, ein 2. Museum, ein 2. Dokument, ein 2. Moment, ein 2. Raum",
         "ein zweites Ergebnis, ein zweites Museum, ein zweites Dokument, ein zweiter Moment, ein zweiter "
         "Raum"},
        // After a preposition "der" is a dative or genitive.
        {"de", "In der 3. Runde verlor er, an der 2. Stelle",
         "In der dritten Runde verlor er, an der zweiten Stelle"},
        {"de", "Wir treffen uns in der 2. Woche. Dann gehen wir.",
         "Wir treffen uns in der zweiten Woche. Dann gehen wir."},
        {"de", "3. April 2025", "dritter April zweitausendfünfundzwanzig"},
        {"de", "Wir treffen uns am 1. Okt. Dann gehen wir.",
         "Wir treffen uns am ersten Oktober. Dann gehen wir."},
    });
}

// "°" right after digits is a degree; "º" and "ª", and "°" after the stop, mark ordinals, and so does "°"
// before "de" and a month or before a noun an ordinal counts, where it is often typed for "º".
TEST(GrammarReadings, SpanishDegreesAreNoOrdinals) {
    expectSpoken({
        {"es", "El 1° de mayo es fiesta.", "El primero de mayo es fiesta."},
        {"es", "El 1° de Mayo, fiesta.", "El primero de Mayo, fiesta."},
        {"es", "Vivo en el 2° piso.", "Vivo en el segundo piso."},
        {"es", "Quedó en 3° lugar, dijo.", "Quedó en tercer lugar, dijo."},
        {"es", "Hace 25° de calor.", "Hace veinticinco grados de calor."},
        {"es", "El 1° de mayo, 25° a la sombra.", "El primero de mayo, veinticinco grados a la sombra."},
        {"es", "Hace 25° hoy.", "Hace veinticinco grados hoy."},
        {"es", "Giró 90° a la derecha.", "Giró noventa grados a la derecha."},
        {"es", "Giró 1° y luego 21°.", "Giró un grado y luego veintiún grados."},
        {"es", "Hace 25°C hoy.", "Hace veinticinco grados Celsius hoy."},
        {"es", "El 25.° corredor", "El vigésimo quinto corredor"},
        {"es", "El 25º corredor", "El vigésimo quinto corredor"},
        {"es", "La 25ª vez", "La vigésima quinta vez"},
        {"es", "El 1.º de mayo", "El primero de mayo"},
    });
}

// Ordinals are read up to the cardinals' limit, with or without group marks, with the ending the word
// before asks for.
TEST(GrammarReadings, OrdinalsAreReadUpToTheCardinalLimit) {
    expectSpoken({
        {"de", "der 1.000. Besucher", "der eintausendste Besucher"},
        {"de", "Das 2.000.000. Auto lief vom Band.", "Das zweimillionste Auto lief vom Band."},
        {"de", "Er feierte seinen 100. Geburtstag.", "Er feierte seinen einhundertsten Geburtstag."},
        {"de", "am 1.000.000. Tag", "am einmillionsten Tag"},
        {"de", "mit einem 3. Versuch", "mit einem dritten Versuch"},
        {"de", "Zum 1 000. Mal", "Zum eintausendsten Mal"},
        {"de", "Das 1.000.000.000. Mal", "Das einmilliardste Mal"},
        {"de", "Der 2.500.000. Kunde", "Der zwei Millionen fünfhunderttausendste Kunde"},
        {"de", "Der 999.999.999.999.999. Gast",
         "Der neunhundertneunundneunzig Billionen neunhundertneunundneunzig Milliarden "
         "neunhundertneunundneunzig "
         "Millionen neunhundertneunundneunzigtausendneunhundertneunundneunzigste Gast"},
        {"de", "Der 2. Weltkrieg endete 1945. Dann kam der Frieden.",
         "Der zweite Weltkrieg endete eintausendneunhundertfünfundvierzig. Dann kam der Frieden."},
        {"en", "the 1,000th visitor", "the one thousandth visitor"},
        {"en", "the 123,456,789th visitor",
         "the one hundred twenty three million four hundred fifty six thousand seven hundred eighty ninth "
         "visitor"},
        {"en", "the 1,000,000,000,000th time", "the one trillionth time"},
        {"fr", "le 1 000e visiteur", "le millième visiteur"},
        {"fr", "le 2 000 000e jour", "le deux millionième jour"},
        {"fr", "le 1 000 000e jour, le 1 000 000 000e et le 1 000 000 000 000e",
         "le millionième jour, le milliardième et le billionième"},
        {"fr", "le 1 000 001e", "le un million unième"},
        {"fr", "le 3 000 000 000 000e", "le trois billionième"},
        {"es", "El 101.º corredor", "El centésimo primer corredor"},
        {"es", "La 250.ª vez", "La ducentésima quincuagésima vez"},
        {"es", "el 999.º", "el noningentésimo nonagésimo noveno"},
        {"es", "El 1.000.º visitante", "El milésimo visitante"},
        {"es", "El 1001.º visitante", "El milésimo primer visitante"},
        {"es", "La 2.000.ª vez", "La dos milésima vez"},
        {"es", "El 1.000.000.º día", "El millonésimo día"},
        {"es", "El 1.000.001.º corredor", "El millonésimo primer corredor"},
        {"es", "El 2.500.000.º cliente", "El dos millones quinientos milésimo cliente"},
        {"hi", "1,000वाँ", "एक हज़ारवाँ"},
        {"hi", "1,00,000वीं बार", "एक लाखवीं बार"},
        {"ja", "第1,000,000回", "第百万回"},
        {"zh", "第1,000,000名", "第一百万名"},
    });
    // Beyond the limit the number stays as written, with its mark.
    EXPECT_EQ(throughC("der 1.000.000.000.000.000. Besucher", "de"), "der 1.000.000.000.000.000. Besucher");
    EXPECT_EQ(throughC("the 1,000,000,000,000,000th visitor", "en"), "the 1,000,000,000,000,000th visitor");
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
        {"es", "El 1.er piso y el 3er lugar", "El primer piso y el tercer lugar"},
        {"es", "El 21.er piso y el 13.er lugar", "El vigésimo primer piso y el decimotercer lugar"},
        {"es", "El 1001.er piso", "El milésimo primer piso"},
        // No noun after it, or a feminine one: the full form.
        {"es", "El 1.º de mayo", "El primero de mayo"},
        {"es", "Quedó 21.º en la carrera.", "Quedó vigésimo primero en la carrera."},
        {"es", "La 21.ª corredora", "La vigésima primera corredora"},
        {"es", "el 21.º", "el vigésimo primero"},
    });
}

}  // namespace
