/*
 * Checks EnglishTextNormalizer, which prepares English text for the speech frontend.
 * normalizeForFrontend first runs the grammar in NemoTextNormalizer. Only when the grammar leaves
 * the text unchanged does normalizeForFrontend fall back to spellRomanEnumerators and then
 * spellNumericForms, the pair the rules helper reproduces. The tests cover Roman list markers,
 * number forms, when four digits read as a year, the time that choice takes on a long text, and
 * text holding NUL bytes.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/Shared/EnglishTextNormalizer.hpp"
#include "Vocalith/TTS/Shared/NemoTextNormalizer.hpp"

using namespace vocalith;

namespace {

// The two steps that run when the grammar leaves the text as it was.
std::string rules(const std::string& text) {
    return EnglishTextNormalizer::spellNumericForms(EnglishTextNormalizer::spellRomanEnumerators(text));
}

}  // namespace

TEST(EnglishTextNormalizerTest, RomanListMarkers) {
    // Some markers are spelled alone, like '(iv)' and '(i)', while '(V)', 'I.' and '(xx)' are
    // spelled only beside a second marker. A marker joined to a word, or a malformed numeral like
    // 'iiii', stays as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no digits here", "no digits here"},
        {"(iv)", "(four)"},
        {"(V)", "(V)"},
        {"(V) and (VI)", "(five) and (six)"},
        {"I. Intro", "I. Intro"},
        {"I. Intro\nII. Body", "one. Intro\ntwo. Body"},
        {"(xx)", "(xx)"},
        {"(xx) and (ii)", "(twenty) and (two)"},
        {"(iiii)", "(iiii)"},
        {"(i)", "(one)"},
        {"see: ii) next", "see: two) next"},
        {"word(iv)", "word(iv)"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(EnglishTextNormalizer::spellRomanEnumerators(input), expected) << input;
}

TEST(EnglishTextNormalizerTest, NumberRules) {
    // A time needs an hour written without a leading zero and at most 12. A decade needs a year
    // ending in zero, or an apostrophe form. A suffix must fit its number. A leading zero makes
    // digits read one by one, and grouped, over-long or letter-joined numbers stay as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3:30 PM", "three thirty p m"},
        {"at 9:05 a.m. sharp", "at nine oh five a m sharp"},
        {"13:30 pm, 09:30 am", "13:30 pm, 09:30 am"},
        {"the 1960s", "the nineteen sixties"},
        {"'80s", "eighties"},
        {"1965s, 00s", "1965s, 00s"},
        {"3.14", "three point one four"},
        {"1.2.3", "1.2.3"},
        {"21st", "twenty first"},
        {"11th", "eleventh"},
        {"22th", "22th"},
        {"007", "zero zero seven"},
        {"1999", "nineteen ninety nine"},
        {"2100", "two thousand one hundred"},
        {"42", "forty two"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"1,000", "1,000"},
        {"b2 and A4", "b2 and A4"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(rules(input), expected) << input;
}

// Four digits between 1000 and 2099 are a year only where the words around say so.
TEST(EnglishTextNormalizerTest, YearsOnlyInYearContexts) {
    // Year readings come from a preceding 'in', 'since' or 'month day,', a following era word
    // matched whole in either case, parentheses holding only the number, or the number standing
    // alone between spaces, including no-break and ideographic spaces.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1000 items", "one thousand items"},
        {"we sold 2050 units", "we sold two thousand fifty units"},
        {"in 1984 we met", "in nineteen eighty four we met"},
        {"March 5, 2024", "March five, twenty twenty four"},
        {"since 2010.", "since twenty ten."},
        {"founded 1066 AD", "founded ten sixty six AD"},
        {"(1999)", "(nineteen ninety nine)"},
        {"(1999 people)", "(one thousand nine hundred ninety nine people)"},
        {" \u00A0 1999 \u3000", " \u00A0 nineteen ninety nine \u3000"},
        {"1999 ad", "nineteen ninety nine ad"},
        {"1999 adverts", "one thousand nine hundred ninety nine adverts"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(rules(input), expected) << input;

    // Deciding the context once re-read the whole text around every four-digit number.
    std::string text;
    // Each '1234 ' is five bytes, so the text is 100,000 bytes holding 20,000 four-digit numbers,
    // none of them in a year context.
    for (int i = 0; i < 20000; ++i) text += "1234 ";
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 30.0;  // instrumented, some 3 s where it takes a quarter of one
#else
    const double bound = 10.0;
#endif
    const auto start = quillet::test::threadProcessorSeconds();
    const std::string spelled = rules(text);
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, bound);
    // Only the opening words are compared: 1234 reads as a plain number, not as a year.
    EXPECT_EQ(spelled.substr(0, 40), "one thousand two hundred thirty four one");
}

TEST(EnglishTextNormalizerTest, GrammarOutputWinsWhenItChangesTheText) {
    for (const std::string input : {"I have 42 apples.", "It costs $5.", "Hello world"}) {
        const std::string grammar =
            NemoTextNormalizer::normalize(input, NemoTextNormalizer::Language::english());
        // The expectation is built from the grammar itself, so this holds whatever the grammar
        // does to each sentence.
        const std::string expected = grammar != input ? grammar : rules(input);
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(input), expected) << input;
    }
    // Empty text stays empty.
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(""), "");
}

// The grammar reads C strings: text after an embedded NUL must still be read, not cut off.
TEST(EnglishTextNormalizerTest, TextAfterANulIsKept) {
    using Language = NemoTextNormalizer::Language;
    // The length 25 makes the std::string keep the NUL and the text after it, which the literal
    // alone would cut at the NUL.
    const std::string text("I have 2 cats\0 and 3 dogs", 25);
    const std::string spoken = EnglishTextNormalizer::normalizeForFrontend(text);
    const size_t nul = spoken.find('\0');
    ASSERT_NE(nul, std::string::npos) << spoken;
    EXPECT_EQ(spoken.substr(0, nul), EnglishTextNormalizer::normalizeForFrontend("I have 2 cats"));
    EXPECT_EQ(spoken.substr(nul + 1), EnglishTextNormalizer::normalizeForFrontend(" and 3 dogs"));
    // No digit is left anywhere, so the text after the NUL was normalized too.
    EXPECT_EQ(spoken.find_first_of("0123456789"), std::string::npos) << spoken;

    // Every language's grammar: each piece read on its own, the NULs where they were.
    for (const Language language : Language::allCases()) {
        // The empty piece puts two NULs next to each other, and an empty piece is expected back
        // empty, not passed to the grammar.
        const std::string pieces[] = {"12", " abc 7 ", "", "x"};
        const std::string joined = pieces[0] + '\0' + pieces[1] + '\0' + pieces[2] + '\0' + pieces[3];
        std::string expected;
        for (const std::string& piece : pieces)
            expected += (expected.empty() && &piece == &pieces[0] ? "" : std::string(1, '\0')) +
                        (piece.empty() ? piece : NemoTextNormalizer::normalize(piece, language));
        EXPECT_EQ(NemoTextNormalizer::normalize(joined, language), expected) << language.rawValue();
    }
}
