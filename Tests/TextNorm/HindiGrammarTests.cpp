/*
 * Tests the Hindi text normalizer. Each grouped case gives an input, the tokens text the
 * classifier should print, and the spoken Hindi. These go with hi::CLASSIFY and hi::normalize to
 * the shared checker. Sentence, danda and round-trip tests call hi::normalize alone. Any input the
 * grammars cannot read whole must come back byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "GrammarCases.hpp"
#include "TextNorm/fst/languages.hpp"

namespace hindi_grammar_tests {

namespace hi = textnorm::fst::hi;

using Case = textnorm::test::GrammarCase;

// Each case is a three-string brace list: input, expected tokens, expected reading.
void check(const std::vector<Case>& cases) {
    textnorm::test::checkGrammarCases(hi::CLASSIFY, hi::normalize, cases);
}

// Halves take their own words: 1/2 alone is आधा, 1 1/2 and 2 1/2 are डेढ़ and ढाई, and 5 1/2 puts
// साढ़े before the whole number. A quarter after a whole number gives सवा, while 3/5 falls back to
// the बटा form. The ordinal suffix sets the gender, and the Devanagari digits in -१२.५ appear as
// ASCII 12 in the tokens.
TEST(HindiGrammars, OrdinalsDecimalsFractions) {
    check({
        {"5वीं", "tokens { ordinal { integer: \"5\" gender: \"feminine\" } }", "पाँचवीं"},
        {"1ला", "tokens { ordinal { integer: \"1\" gender: \"masculine\" } }", "पहला"},
        {"6वें", "tokens { ordinal { integer: \"6\" gender: \"oblique\" } }", "छठे"},
        {"3.14", "tokens { decimal { integer_part: \"3\" fractional_part: \"14\" } }", "तीन दशमलव एक चार"},
        {"-१२.५", "tokens { decimal { negative: \"-\" integer_part: \"12\" fractional_part: \"5\" } }",
         "ऋण बारह दशमलव पाँच"},
        {"1/2", "tokens { fraction { numerator: \"1\" denominator: \"2\" preserve_order: true } }", "आधा"},
        {"3/4", "tokens { fraction { numerator: \"3\" denominator: \"4\" preserve_order: true } }",
         "तीन चौथाई"},
        {"3/5", "tokens { fraction { numerator: \"3\" denominator: \"5\" preserve_order: true } }",
         "तीन बटा पाँच"},
        {"1 1/2",
         "tokens { fraction { integer_part: \"1\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "डेढ़"},
        {"2 1/2",
         "tokens { fraction { integer_part: \"2\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "ढाई"},
        {"5 1/2",
         "tokens { fraction { integer_part: \"5\" numerator: \"1\" denominator: \"2\" preserve_order: true } "
         "}",
         "साढ़े पाँच"},
        {"5 1/4",
         "tokens { fraction { integer_part: \"5\" numerator: \"1\" denominator: \"4\" preserve_order: true } "
         "}",
         "सवा पाँच"},
    });
}

// ₹1 takes singular रुपया, other amounts take plural रुपये. Indian grouping 1,00,000 becomes
// 100000. ₹0.50 leaves integer_part out, so only पैसे is spoken. Minutes of 00 read as नौ बजे
// instead of the बजकर … मिनट form.
TEST(HindiGrammars, MoneyMeasuresTimes) {
    check({
        {"₹12.50",
         "tokens { money { integer_part: \"12\" fractional_part: \"50\" currency_maj: \"रुपये\" currency_min: "
         "\"पैसे\" } }",
         "बारह रुपये पचास पैसे"},
        {"₹1", "tokens { money { integer_part: \"1\" currency_maj: \"रुपया\" } }", "एक रुपया"},
        {"Rs. 1,00,000", "tokens { money { integer_part: \"100000\" currency_maj: \"रुपये\" } }", "एक लाख रुपये"},
        {"₹0.50", "tokens { money { fractional_part: \"50\" currency_min: \"पैसे\" } }", "पचास पैसे"},
        {"1 h", "tokens { measure { integer_part: \"1\" units: \"घंटा\" preserve_order: true } }", "एक घंटा"},
        {"2.5 km",
         "tokens { measure { integer_part: \"2\" fractional_part: \"5\" units: \"किलोमीटर\" preserve_order: "
         "true } "
         "}",
         "दो दशमलव पाँच किलोमीटर"},
        {"50%", "tokens { measure { integer_part: \"50\" units: \"प्रतिशत\" preserve_order: true } }",
         "पचास प्रतिशत"},
        {"14:30", "tokens { time { hours: \"14\" minutes: \"30\" preserve_order: true } }",
         "चौदह बजकर तीस मिनट"},
        {"9:00", "tokens { time { hours: \"9\" minutes: \"00\" preserve_order: true } }", "नौ बजे"},
    });
}

// Both dd/mm/yyyy and ISO dates are spoken day, month, year, though only the first carries
// preserve_order. Phone groups are read digit by digit and split by commas. E-mail keeps its Latin
// parts, and डॉ. expands while the next word stays a name token.
TEST(HindiGrammars, DatesTelephoneElectronicWhitelist) {
    check({
        {"15/08/1947", "tokens { date { day: \"15\" month: \"अगस्त\" year: \"1947\" preserve_order: true } }",
         "पंद्रह अगस्त उन्नीस सौ सैंतालीस"},
        {"2025-08-15", "tokens { date { year: \"2025\" month: \"अगस्त\" day: \"15\" } }",
         "पंद्रह अगस्त दो हज़ार पच्चीस"},
        {"+91 98765-43210",
         "tokens { telephone { country_code: \"91\" number_part: \"98765 43210\" preserve_order: true } }",
         "प्लस नौ एक, नौ आठ सात छह पाँच, चार तीन दो एक शून्य"},
        {"ram@example.com",
         "tokens { electronic { username: \"ram\" domain: \"example.com\" preserve_order: true } }",
         "ram एट द रेट example डॉट com"},
        {"डॉ. शर्मा", "tokens { whitelist { value: \"डॉक्टर\" } } tokens { name: \"शर्मा\" }", "डॉक्टर शर्मा"},
    });
}

TEST(HindiGrammars, SentencesMixingClasses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"15/08/2025 को 14:30 बजे 2 kg का दाम ₹12.50 था ।",
         "पंद्रह अगस्त दो हज़ार पच्चीस को चौदह बजकर तीस मिनट दो किलोग्राम का दाम बारह रुपये पचास पैसे था ।"},
        {"डॉ. शर्मा (98765 43210) ने 2 1/2 घंटे में 5वीं बार 50% काम किया।",
         "डॉक्टर शर्मा (नौ आठ सात छह पाँच, चार तीन दो एक शून्य) ने ढाई घंटे में पाँचवीं बार पचास प्रतिशत काम किया।"},
    };
    // Streaming the input names the failing sentence in the log. In the second sentence a bare
    // bracketed number still reads as a telephone number.
    for (const auto& [input, expected] : cases) EXPECT_EQ(hi::normalize(input), expected) << input;
}

// A danda glued to a number stays glued to its reading; the space the input wrote before one stays.
TEST(HindiGrammars, DandaKeepsTheInputsSpacing) {
    // A glued danda is a name token starting with \x1F, and each danda of a run such as ।। gets
    // its own token.
    check({
        {"कुल 5।", "tokens { name: \"कुल\" } tokens { cardinal { integer: \"5\" } } tokens { name: \"\x1F।\" }",
         "कुल पाँच।"},
        {"कुल 5 ।", "tokens { name: \"कुल\" } tokens { cardinal { integer: \"5\" } } tokens { name: \"।\" }",
         "कुल पाँच ।"},
        {"5॥", "tokens { cardinal { integer: \"5\" } } tokens { name: \"\x1F॥\" }", "पाँच॥"},
        {"₹500।।",
         "tokens { money { integer_part: \"500\" currency_maj: \"रुपये\" } } tokens { name: \"\x1F।\" } tokens { "
         "name: \"\x1F।\" }",
         "पाँच सौ रुपये।।"},
    });
    // A danda is three UTF-8 bytes, so the last six bytes hold the mark and what precedes it. For
    // वह आया। that is ा।, and for वह आया । it is the space, the mark and two bytes of the letter
    // before. Each text must be at least six bytes or substr throws.
    for (const char* text : {"यह 5 है ॥", "वह आया ।", "वह आया।", "5 सेब हैं ।"}) {
        const std::string spoken = hi::normalize(text);
        EXPECT_EQ(spoken.substr(spoken.size() - 6), std::string(text).substr(std::string(text).size() - 6)) << text;
    }
}

// The glue mark that tells a glued danda apart is a byte text can hold too; the input's own come back.
TEST(HindiGrammars, AGlueMarkInTheInputComesBack) {
    // Alone, doubled, before a danda or after a space, the input's own \x1F bytes survive. In 12
    // 345\x1F। the digits also stay unread.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\x1F" "b", "a\x1F" "b"},
        {"वह\x1F।", "वह\x1F।"},
        {"\x1F\x1F ॥", "\x1F\x1F ॥"},
        {"कुल 5 \x1F।", "कुल पाँच \x1F।"},
        {"कुल 5। \x1F", "कुल पाँच। \x1F"},
        {"12 345\x1F।", "12 345\x1F।"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(hi::normalize(input), expected) << input;
}

// An impossible date, the time 9:75, version strings, western grouping and a glued x1/2y each come
// back unchanged, so no part may be classified.
TEST(HindiGrammars, UnreadTextComesBackUnchanged) {
    for (const char* text : {"12 3456 kg और 1,000,000 ₹", "32/13/2025 और 9:75", "v1.2.3 और 1.2.3.4",
                             "नमस्ते, दुनिया!", "abc@ और @घर", "₹ और % और 3//4", "x1/2y"}) {
        EXPECT_EQ(hi::normalize(text), text);
    }
}

}  // namespace hindi_grammar_tests
