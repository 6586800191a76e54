/*
 * Tests the driver that turns a classify grammar's tagged text into spoken text. TagParser reads
 * the tagged text into a tree of Fields. perms and permute list the field orders a verbaliser may
 * be offered, and post_process_punct fits the output's punctuation spacing back to the input. The
 * normalize tests then run whole sentences end to end in several languages. They cover over-long
 * input, which is read in pieces, and classify output the driver cannot parse, where the input
 * comes back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveFixtures.hpp"
#include "TextNorm/fst/driver.hpp"
#include "TextNorm/fst/languages.hpp"

namespace {

using namespace textnorm::fst::driver;
namespace languages = textnorm::fst;
using textnorm::test::ArchiveFst;
using textnorm::test::kNotFinal;
using textnorm::test::label;

// Builds a leaf field whose value is plain text; key and value are moved into the Val.
Field text(std::string key, std::string value) {
    return {std::move(key), Val{std::move(value)}};
}
// Builds a field whose value is a list of subfields, which is how "tokens { cardinal { ... } }"
// nests.
Field nested(std::string key, std::vector<Field> fields) {
    return {std::move(key), Val{std::move(fields)}};
}

// Each "tokens { ... }" block becomes one nested field. A bare "preserve_order: true" is parsed as
// an OrderMarker rather than as the text "true", so later steps can tell it apart from ordinary
// fields.
TEST(TagParser, ReadsTokensFieldsAndMarkers) {
    TagParser parser(
        "tokens { name: \"I\" } tokens { cardinal { integer: \"twenty three\" } } "
        "tokens { money { integer_part: \"5\" preserve_order: true currency_maj: \"dollars\" } }");
    // atEnd below must be true after fields(), showing the parser consumed every byte including
    // the trailing space.
    const auto fields = parser.fields();
    EXPECT_TRUE(parser.atEnd());
    const std::vector<Field> expected = {
        nested("tokens", {text("name", "I")}),
        nested("tokens", {nested("cardinal", {text("integer", "twenty three")})}),
        nested("tokens", {nested("money", {text("integer_part", "5"),
                                           {"preserve_order", OrderMarker{}},
                                           text("currency_maj", "dollars")})}),
    };
    EXPECT_EQ(fields, expected);
}

TEST(TagParser, QuotesInValues) {
    // A quote not followed by a space stays in the value; an escaped quote never ends it.
    TagParser inner("name: \"a\"b\" next: \"c\"");
    EXPECT_EQ(inner.fields(), (std::vector<Field>{text("name", "a\"b"), text("next", "c")}));
    // The backslash stays in the parsed value as written. Parsing stops at the unmatched closing
    // brace, so one field comes back and atEnd is false with " rest" still unread.
    TagParser escaped("name: \"x\\\" y\" } rest");
    EXPECT_EQ(escaped.fields(), (std::vector<Field>{text("name", "x\\\" y")}));
    EXPECT_FALSE(escaped.atEnd());
}

// perms yields every order of the fields, starting with the written one. The six keys compare in
// lexicographic order of positions: abc, acb, bac, bca, cab, cba.
TEST(DriverPermutations, OrdersAndSerialisations) {
    const std::vector<Field> abc = {text("a", "1"), text("b", "2"), text("c", "3")};
    std::vector<std::string> orders;
    for (const auto& order : perms(abc)) {
        std::string keys;
        for (const auto& f : order) keys += f.key;
        orders.push_back(keys);
    }
    EXPECT_EQ(orders, (std::vector<std::string>{"abc", "acb", "bac", "bca", "cab", "cba"}));

    // A token whose only field is a single-field cardinal has one order, so permute returns one
    // serialisation; note the doubled spaces around each brace.
    const auto token = nested("tokens", {nested("cardinal", {text("integer", "twenty three")})});
    EXPECT_EQ(permute({token}),
              std::vector<std::string>{" tokens {  cardinal { integer: \"twenty three\"  }  } "});

    // Adding the preserve_order marker pins the written order, so only one string comes back
    // instead of six, with the marker serialised last as "preserve_order: true".
    std::vector<Field> kept = abc;
    kept.push_back({"preserve_order", OrderMarker{}});
    EXPECT_EQ(permute(kept), std::vector<std::string>{"a: \"1\" b: \"2\" c: \"3\" preserve_order: true "});
}

// Nine fields is past the width at which perms stops enumerating, so only the written order is
// returned, while five fields still give all 5! = 120.
TEST(DriverPermutations, BoundedForWideTokens) {
    std::vector<Field> wide;
    for (char c = 'a'; c < 'a' + 9; ++c) wide.push_back(text(std::string(1, c), "v"));
    // 9! orders would be 362,880 serialisations.
    EXPECT_EQ(perms(wide).size(), 1u);
    const std::vector<Field> five(wide.begin(), wide.begin() + 5);
    EXPECT_EQ(perms(five).size(), 120u);
    // Two five-field subtokens under one token could combine their 120 orders each; permute must
    // still return no more than kMaxSerialisations strings.
    const auto nestedWide = nested("tokens", {nested("x", five), nested("y", five)});
    EXPECT_LE(permute({nestedWide}).size(), kMaxSerialisations);
}

// The first argument is the original input and the second the spoken output. The result takes the
// spacing around brackets and hyphens from the input: "a ( b )" becomes "a (b)", and "x-y" becomes
// "x - y". In the third case the output's straight quotes are kept even though the input used
// backticks.
TEST(DriverPunctuation, AlignsSpacingWithTheInput) {
    EXPECT_EQ(post_process_punct("a (b)", "a ( b )"), "a (b)");
    EXPECT_EQ(post_process_punct("x - y", "x-y"), "x - y");
    EXPECT_EQ(post_process_punct("say ``hi\"", "say \"hi\""), "say \"hi\"");
    EXPECT_EQ(post_process_punct("no marks", "no marks"), "no marks");
}

// The third case shows the article before a number is changed to agree with the spoken word ("a 8"
// to "an eight"), keeping the writer's capital in "An". "31th" has a wrong suffix, so it is left
// as written. Runs of spaces are collapsed and the ends trimmed.
TEST(GrammarDriver, EnglishSentences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"I have 23 apples.", "I have twenty three apples."},
        {"It is -5 or 3.14, the 21st and the 100th (of 1,234,567).",
         "It is minus five or three point one four, the twenty first and the one hundredth (of one million "
         "two "
         "hundred thirty four thousand five hundred sixty seven)."},
        {"a 8 year old and A 11 day trip", "an eight year old and An eleven day trip"},
        {"the 31th is not an ordinal", "the 31th is not an ordinal"},
        {"  spaced    out  ", "spaced out"},
        // Quotes and backslashes in words travel through the token values.
        {"He said \"42\" and x\" y\" 5 and C:\\dir 7",
         "He said \"forty two\" and x\" y\" five and C:\\dir seven"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(languages::en::normalize(input), expected) << input;
}

// A number is read only as a whole: digits next to it, a decimal part after it or a group the grammar
// cannot read leave the whole run as written, and the minus word joins the number as the language writes it.
TEST(GrammarDriver, NumbersKeepTheirValue) {
    using Normalize = std::string (*)(std::string_view);
    // Pairs a language's normalize function with an input, so one table can check several
    // languages.
    struct Case {
        Normalize normalize;
        const char* input;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {languages::ja::normalize, "1234567890123456", "1234567890123456"},
        {languages::ja::normalize, "１２３４５６７８９０１２３４５６個",
         "１２３４５６７８９０１２３４５６個"},
        {languages::ja::normalize, "a1234567890123456b", "a1234567890123456b"},
        {languages::ja::normalize, "3.14", "三点一四"},
        {languages::ja::normalize, "円周率は3.14です", "円周率は三点一四です"},
        {languages::ja::normalize, "0.5と.5", "零点五と.5"},
        {languages::ja::normalize, "1,0000", "1,0000"},
        {languages::ja::normalize, "-5", "マイナス五"},
        {languages::ja::normalize, "気温は-5度", "気温はマイナス五度"},
        {languages::ja::normalize, "3-5", "三-五"},
        {languages::ja::normalize, "1,234円と１，２３４円と5.", "千二百三十四円と千二百三十四円と五."},
        {languages::zh::normalize, "1234567890123456", "1234567890123456"},
        {languages::zh::normalize, "3.14", "三点一四"},
        {languages::zh::normalize, "1,0000", "1,0000"},
        {languages::zh::normalize, "-5", "负五"},
        {languages::zh::normalize, "气温是-5度。", "气温是负五度。"},
        {languages::zh::normalize, "100001和1,005", "十万零一和一千零五"},
        {languages::fr::normalize, "1 000 000", "un million"},
        {languages::fr::normalize, "J'ai 12 345 pommes.",
         "J'ai douze mille trois cent quarante-cinq pommes."},
        {languages::fr::normalize, "1\u00A0000 et 2 3", "mille et deux trois"},
        {languages::fr::normalize, "1 000 000 000 000 000", "1 000 000 000 000 000"},
        {languages::fr::normalize, "12 345 678 901 234 567 euros", "12 345 678 901 234 567 euros"},
        {languages::fr::normalize, "1 000,5 et 3.14 et 1  000", "mille virgule cinq et 3.14 et 1 000"},
        {languages::fr::normalize, "-5", "moins cinq"},
        {languages::fr::normalize, "1234567890123456", "1234567890123456"},
        {languages::en::normalize, "1234567890123456 and 1,0000", "1234567890123456 and 1,0000"},
        {languages::en::normalize, "3.14 and -5", "three point one four and minus five"},
        {languages::de::normalize, "1234567890123456 und 3.14 und -5",
         "1234567890123456 und 3.14 und minus fünf"},
        // German and Spanish group thousands with spaces as well as full stops.
        {languages::es::normalize, "1 000 000 y -12 345",
         "un millón y menos doce mil trescientos cuarenta y cinco"},
        {languages::de::normalize, "1 000 000 und 12 345 Äpfel",
         "eine Million und zwölftausenddreihundertfünfundvierzig Äpfel"},
        {languages::de::normalize, "(12 345), 2 3 und 1.000",
         "(zwölftausenddreihundertfünfundvierzig), zwei drei und eintausend"},
        {languages::es::normalize, "1234567890123456 y 3.14 y -5", "1234567890123456 y 3.14 y menos cinco"},
        {languages::hi::normalize, "1234567890123456 और 3.14.1", "1234567890123456 और 3.14.1"},
        // Groups typed with spaces, in languages whose cardinals group otherwise, and runs with words
        // or signs glued to their ends: no piece of the run is read.
        {languages::de::normalize, "1.000 000 und −12 345 und 5 100x", "1.000 000 und −12 345 und 5 100x"},
        {languages::en::normalize, "1 000 000 and 1,000 000", "1 000 000 and 1,000 000"},
        {languages::en::normalize, "€12 345 and 3.14 159", "€12 345 and 3.14 159"},
        {languages::en::normalize, "1,000,000 and 25 apples", "one million and twenty five apples"},
        {languages::hi::normalize, "1 000 000 और १ ००० और 1,23,456",
         "1 000 000 और १ ००० और एक लाख तेईस हज़ार चार सौ छप्पन"},
        {languages::fr::normalize, "1 000x et x12 345", "1 000x et x12 345"},
        {languages::ja::normalize, "1 000 000個", "1 000 000個"},
        {languages::ja::normalize, "3,14と1.000,5と1,23,456", "3,14と1.000,5と1,23,456"},
        {languages::zh::normalize, "-12 345和5 100x和1 2", "-12 345和5 100x和一 二"},
        {languages::zh::normalize, "0,5和-3,14", "0,5和-3,14"},
        {languages::en::normalize, "1 \uFF10\uFF10\uFF10 and 7", "1 \uFF10\uFF10\uFF10 and seven"},
        {languages::ja::normalize, "12\u3000345と7", "12\u3000345と七"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.normalize(c.input), c.expected) << c.input;
}

// Unlike "  spaced    out  " above, input with nothing to read is returned as given:
// whitespace-only text is not trimmed to empty.
TEST(GrammarDriver, RejectedInputComesBackByteForByte) {
    EXPECT_EQ(languages::en::normalize(""), "");
    EXPECT_EQ(languages::en::normalize(" \t "), " \t ");
}

// The sentence is repeated until the text is longer than kMaxInputBytes, forcing the driver to cut
// it into pieces. No "12" may survive, so every piece must have been read.
TEST(GrammarDriver, OverlongInputIsReadInPieces) {
    std::string longText;
    while (longText.size() <= kMaxInputBytes) longText += "we have 12 cats ";
    const std::string spoken = languages::en::normalize(longText);
    EXPECT_EQ(spoken.find("12"), std::string::npos);
    // "we have twelve cats" is 19 characters, so the output must end with it, which also shows the
    // trailing space of the last repetition was trimmed.
    EXPECT_EQ(spoken.rfind("we have twelve cats"), spoken.size() - 19);
}

// The English classifier tags "3/4/2025" as a date that the Japanese verbaliser does not accept.
// That token comes out as the text of its tagged fields ("march 4 2025"), while the cardinal 7 is
// still verbalised as 七.
TEST(GrammarDriver, TokensTheVerbalizerRejectsKeepTheirText) {
    // The Japanese verbalizer reads months as numbers, not as English month names.
    const auto& classify = languages::en::CLASSIFY.get();
    const auto& verbalize = languages::ja::VERBALIZE.get();
    EXPECT_EQ(normalize(classify, verbalize, nullptr, "on 3/4/2025 or 7", " "), "on march 4 2025 or 七");
}

// For each classify output below (plain words, a stray closing brace with trailing junk, a lone
// brace), normalize must return the input unchanged.
TEST(GrammarDriver, UnreadableClassifyOutputLeavesTheInput) {
    const auto grammarOf = [](std::string_view out) {
        // Any lower-case text or space, then the given output.
        ArchiveFst f;
        // State 0 is the non-final start; state 1 is final with weight 0 and is where the output
        // chain ends.
        f.states = {{kNotFinal, {}}, {0.0f, {}}};
        // These self-loops on state 0 consume any lower-case letter or space and emit nothing
        // (output label 0).
        for (int c = 'a'; c <= 'z'; ++c) f.states[0].arcs.push_back({c, 0, 0, 0});
        f.states[0].arcs.push_back({label(' '), 0, 0, 0});
        int state = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Each output character gets one arc with input label 0. Every step allocates a new
            // state except the last, which goes to final state 1. For "}" that is a single arc
            // from 0 to 1; "hello world" adds ten intermediate states, 2 to 11.
            const int next = i + 1 == out.size() ? 1 : static_cast<int>(f.states.size());
            if (next != 1) f.states.push_back({kNotFinal, {}});
            f.states[static_cast<std::size_t>(state)].arcs.push_back({0, label(out[i]), 0, next});
            state = next;
        }
        return textnorm::test::loadFst(f);
    };
    const auto& verbalize = languages::en::VERBALIZE.get();
    for (const char* output : {"hello world", "tokens { name: \"x\" } } junk", "}"}) {
        SCOPED_TRACE(output);
        const auto classify = grammarOf(output);
        EXPECT_EQ(normalize(classify, verbalize, nullptr, "some text", " "), "some text");
    }
}

}  // namespace
