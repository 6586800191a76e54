/*
 * Tests `SSMLTagParser` and `SSMLProcessor`. The parser finds phoneme, sub and say-as elements and
 * reports their byte ranges, last element first. The processor replaces those elements to give
 * speakable text, and records each phoneme as an override tied to a word index. Timing cases put
 * large inputs through both, under a bound of thread processor time. A final test checks the sub
 * scan against a regex search.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/SSML/SSMLProcessor.hpp"
#include "Vocalith/TTS/SSML/SSMLTagParser.hpp"
#include "Vocalith/TTS/Shared/TtsRegex.hpp"

using namespace vocalith;
using Tag = SSMLParsedTag;

// The cases show the following. Names are case-insensitive. A value ends at either quote
// character, so ph='ab"cd' gives "ab". data-alias also counts as alias. A sub with no alias, a
// self-closed element and a mismatched closing tag give no tag. In nested markup only the inner
// element is found. A newline counts as a blank.
TEST(SSMLTagParserTest, ElementsAndAttributes) {
    struct Case {
        std::string text;
        std::vector<Tag::TagType> expected;
    };
    const std::vector<Case> cases = {
        {"Hello world", {}},
        {"<phoneme ph='t\u0259\u02C8me\u026Ato\u028A'>tomato</phoneme>",
         {Tag::Phoneme{"ipa", "t\u0259\u02C8me\u026Ato\u028A", "tomato"}}},
        {"<phoneme alphabet='x-sampa' ph='ab\"cd'>x</phoneme>", {Tag::Phoneme{"x-sampa", "ab", "x"}}},
        {"<sub alias='World Wide Web'>WWW</sub>", {Tag::Sub{"World Wide Web", "WWW"}}},
        {"<SUB ALIAS='x'>y</Sub>", {Tag::Sub{"x", "y"}}},
        {"<sub data-alias=\"v'>y</sub>", {Tag::Sub{"v", "y"}}},
        {"<sub title='x'>WWW</sub>", {}},
        {"<sub>x</sub> <subject a='b'>x</subject>", {}},
        {"<say-as interpret-as='date' format='dmy'>05/03/2024</say-as>",
         {Tag::SayAs{"date", "dmy", "05/03/2024"}}},
        {"<say-as interpret-as='date'>5/3</say-as>", {Tag::SayAs{"date", std::nullopt, "5/3"}}},
        {"<say-as interpret-as='date' format=''>5/3</say-as>", {Tag::SayAs{"date", "", "5/3"}}},
        {"<say-as interpret-as='characters'><sub alias='a'>b</sub></say-as>", {Tag::Sub{"a", "b"}}},
        {"<phoneme ph='x'/> <phoneme ph='x'>y</phonemes>", {}},
        {"<sub\nalias='a'>b\nc</sub>", {Tag::Sub{"a", "b\nc"}}},
    };
    for (const Case& c : cases) {
        const auto tags = SSMLTagParser::parse(c.text);
        ASSERT_EQ(tags.size(), c.expected.size()) << c.text;
        for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i].type, c.expected[i]) << c.text;
    }
    // Ranges are byte offsets of the whole element: "x " is two bytes, so the range is 2 to 2 +
    // 27.
    const std::string whole = "<phoneme ph='a'>b</phoneme>";
    const auto tags = SSMLTagParser::parse("x " + whole);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].rangeStart, 2u);
    EXPECT_EQ(tags[0].rangeEnd, 2 + whole.size());
}

// Tags come in reverse document order, so replacing ranges from the front of the list leaves the
// offsets of tags not yet handled valid.
TEST(SSMLTagParserTest, LastElementComesFirst) {
    const auto tags = SSMLTagParser::parse(
        "<sub alias='a'>b</sub> mid <phoneme ph='p'>q</phoneme> end <say-as "
        "interpret-as='digits'>1</say-as>");
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<Tag::SayAs>(tags[0].type));
    EXPECT_TRUE(std::holds_alternative<Tag::Phoneme>(tags[1].type));
    EXPECT_TRUE(std::holds_alternative<Tag::Sub>(tags[2].type));
}

// A word index counts the words before the phoneme in the output text. Apostrophes, hyphens,
// decimal points and a lone symbol each stay within one word, as "rock 'n' roll y" giving 3 shows.
// Sub and say-as add no overrides. Unknown tags such as speak stay as text.
TEST(SSMLProcessorTest, TextAndWordIndices) {
    struct Case {
        std::string input;
        std::string text;
        std::vector<int64_t> indices;
    };
    const std::vector<Case> cases = {
        {"Plain text.", "Plain text.", {}},
        {"a < b and c > d", "a < b and c > d", {}},
        {"<speak>Hello</speak>", "<speak>Hello</speak>", {}},
        {"Call <sub alias='Doctor'>Dr.</sub> Smith", "Call Doctor Smith", {}},
        {"<say-as interpret-as='cardinal'>1,234</say-as> items",
         "one thousand two hundred thirty-four items",
         {}},
        {"Say <phoneme ph='abc'>hello</phoneme> now", "Say hello now", {1}},
        {"x<phoneme ph='y'>z</phoneme>", "xz", {0}},
        {"Say <phoneme ph='a'>A</phoneme> and <phoneme ph='b'>B</phoneme>", "Say A and B", {1, 3}},
        {"<sub alias='World Wide Web'>WWW</sub> <phoneme ph='x'>site</phoneme>", "World Wide Web site", {3}},
        {"rock 'n' roll <phoneme ph='x'>y</phoneme>", "rock 'n' roll y", {3}},
        {"well-known <phoneme ph='x'>y</phoneme>", "well-known y", {2}},
        {"3.14 <phoneme ph='x'>y</phoneme>", "3.14 y", {2}},
        {"I \u2764 NY <phoneme ph='x'>y</phoneme>", "I \u2764 NY y", {3}},
    };
    for (const Case& c : cases) {
        const auto result = SSMLProcessor::process(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        std::vector<int64_t> indices;
        for (const auto& o : result.phoneticOverrides) indices.push_back(o.wordIndex);
        EXPECT_EQ(indices, c.indices) << c.input;
    }
}

// Fields in order are wordIndex, tokens, scalarTokens, raw and word.
TEST(SSMLProcessorTest, OverrideFields) {
    auto result = SSMLProcessor::process("Say <phoneme ph='abc'>hello</phoneme> now");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0],
              (TtsPhoneticOverride{1, {"abc"}, {"a", "b", "c"}, "abc", "hello"}));

    // Tokens are split on blanks with empties dropped. scalarTokens keeps every scalar, spaces
    // included. The word is trimmed, while the output text keeps the spaces.
    result = SSMLProcessor::process("<phoneme ph=' a b  c '> hello </phoneme>");
    EXPECT_EQ(result.text, " hello ");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    const auto& o = result.phoneticOverrides[0];
    EXPECT_EQ(o.tokens, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(o.scalarTokens, (std::vector<std::string>{" ", "a", " ", "b", " ", " ", "c", " "}));
    EXPECT_EQ(o.raw, " a b  c ");
    EXPECT_EQ(o.word, "hello");

    // An empty ph still gives one empty token but no scalar tokens.
    result = SSMLProcessor::process("<phoneme ph=''>x</phoneme>");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(result.phoneticOverrides[0].tokens, std::vector<std::string>{""});
    EXPECT_TRUE(result.phoneticOverrides[0].scalarTokens.empty());
}

TEST(SSMLProcessorTest, HostileMarkup) {
    const auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // An override that starts inside a character counts only the part before it.
    EXPECT_EQ(
        SSMLProcessor::process("ab e<phoneme ph='x'>\u0301y</phoneme>").phoneticOverrides.at(0).wordIndex, 1);
    // Nested elements: only the innermost is an element; entities are text, never decoded.
    EXPECT_EQ(SSMLProcessor::process(repeat("<sub alias='a'>", 3) + "b" + repeat("</sub>", 3)).text,
              "<sub alias='a'><sub alias='a'>a</sub></sub>");
    // The alias replaces the element as written, with its entities left as they are.
    EXPECT_EQ(SSMLProcessor::process("<sub alias='&lt;b&gt;'>&amp;</sub>").text, "&lt;b&gt;");
    // Invalid UTF-8 is carried through, not decoded into something else.
    EXPECT_EQ(SSMLProcessor::process("\xFF<sub alias='\xC3'>\xE2\x82</sub>").text, "\xFF\xC3");

    // Each of these once cost a rescan of the rest of the text per element or per opening.
    const std::vector<std::pair<std::string, int>> texts = {
        {"<phoneme ph='a'>word</phoneme> some text here ", 5000},
        {"<sub ", 20000},
        {"<say-as interpret-as='", 5000},
        {"<phoneme ph='a'>x", 20000},
        {"<sub <sub alias='a'>", 10000},
    };
    // Each repeat of the phoneme piece emits "word some text here ", four words. So the k-th
    // override, counting from 0, has word index 4k.
    for (const auto& [piece, times] : texts) {
        const std::string text = repeat(piece, times);
        const auto start = quillet::test::threadProcessorSeconds();
        const auto result = SSMLProcessor::process(text);
        EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 10.0) << piece;
        // Only the first piece holds a complete phoneme element; the others are checked for time
        // alone.
        if (piece.find("</phoneme>") != std::string::npos) {
            ASSERT_EQ(result.phoneticOverrides.size(), static_cast<size_t>(times));
            EXPECT_EQ(result.phoneticOverrides.back().wordIndex, 4 * (times - 1));
        }
    }
    // A huge attribute is still an attribute.
    const std::string alias(1 << 20, 'a');
    // One megabyte of alias must come through whole as the output text.
    EXPECT_EQ(SSMLProcessor::process("<sub alias='" + alias + "'>x</sub>").text, alias);
}

// The element scan against the element pattern's own search, on markup where the split between blanks,
// attributes and content is easy to get wrong.
TEST(SSMLTagParserTest, AgreesWithTheElementPattern) {
    // The pattern is the reference. A match counts as expected only when its attribute text holds
    // an alias, since the parser gives no tag for a sub without one.
    const TtsRegex pattern(R"(<sub\s+([^>]+)>([^<]*)</sub>)", {.caseInsensitive = true});
    const TtsRegex alias(R"(\balias\s*=\s*["']([^"']*)["'])", {.caseInsensitive = true});
    const std::vector<std::string> texts = {
        "<sub alias='a'>x</sub>",
        "<sub  >x</sub>",
        "<sub >x</sub>",
        "<sub\t\u00A0>x</sub>",
        "<sub \u00A0alias='q'>x</sub>",
        "<SUB Alias='a'>x</sUb>",
        "<sub <sub alias='a'>b</sub>",
        "<sub alias='a'>b</sub><sub alias='c'>d</sub>",
        "<sub alias='<'>x</sub>",
        "<sub alias='a'>x<y</sub>",
        "<sub alias='a'>x</sub </sub>",
        "<sub alias='a'>",
        "<sub alias='a'>x</sub><sub",
        "a<sub alias='\xC3'>\xFF</sub>b",
        "<sub alias='a' <sub alias='b'>c</sub>",
        "<sub\nalias='a'\n>\n</sub>",
        "<sub alias='a'></sub>",
    };
    for (const std::string& text : texts) {
        std::vector<std::tuple<size_t, size_t, std::string, std::string>> expected, actual;
        for (const auto& m : pattern.matches(text)) {
            const std::string attributes = m.group(text, 1);
            if (const auto a = alias.firstMatch(attributes))
                expected.emplace_back(m.start(), m.end(), a->group(attributes, 1), m.group(text, 2));
        }
        const auto tags = SSMLTagParser::parse(text);
        // Walked in reverse because the parser lists the last element first, while the regex
        // matches come in document order.
        for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
            // Only sub elements appear in these texts, so every tag holds a Sub.
            const auto& sub = std::get<Tag::Sub>(it->type);
            actual.emplace_back(it->rangeStart, it->rangeEnd, sub.alias, sub.content);
        }
        EXPECT_EQ(actual, expected) << text;
    }
}
