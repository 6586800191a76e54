/*
 * Tests Transcriber's static helpers: language-hint parsing and its error, joining token pieces
 * into timed words, grouping words into segments, rounding of segment times and confidence, and
 * the JSON result document. Words are built as {text, start, end, confidence}. The segment
 * grouping takes a pause of 0.8 s, a length of 15 s and a minimum sentence of 1.5 s, as the cases
 * below show. Expected JSON is compared as whole strings, so key order and number formatting are
 * part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Transcriber.hpp"

namespace quillet {
namespace {

using vocalith::ASRResult;
using vocalith::TokenTiming;

// The exact list that every rejection message must end with.
const std::string supported =
    "Supported: auto, en, es, fr, de, it, pt, ro, nl, da, sv, fi, hu, et, lv, lt, mt, pl, cs, sk, sl, hr, bs, ru, uk, "
    "be, bg, sr, el";

// Absent, empty and "auto" give no hint. Codes are matched ignoring case, a region after a hyphen
// is dropped ("pt-BR" gives pt), and a leading hyphen is ignored ("-en" gives en).
TEST(Transcriber, LanguageHintsAcceptCodesAndRegionsAndQuoteWhatWasTyped) {
    const struct {
        std::optional<std::string> text;
        std::optional<std::string> code;  // none: no hint
    } accepted[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"auto", std::nullopt}, {"en", "en"},
                    {"EN-US", "en"},          {"-en", "en"},       {"pt-BR", "pt"},        {"el", "el"}};
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.text.value_or("<absent>"));
        const auto hint = Transcriber::languageHint(c.text);
        ASSERT_EQ(hint.has_value(), c.code.has_value());
        if (hint) {
            EXPECT_EQ(hint->rawValue(), *c.code);
        }
    }
    // "AUTO" is rejected although "EN-US" is accepted, so "auto" is matched only in lower case.
    // The message quotes the text exactly as typed.
    for (const std::string text : {"AUTO", "english", "zz", "---"}) {
        SCOPED_TRACE(text);
        // A call that returns records a failure through ADD_FAILURE; any exception other than
        // EngineError escapes and fails the test.
        try {
            Transcriber::languageHint(text);
            ADD_FAILURE() << "accepted";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code, "unsupported_language");
            EXPECT_EQ(error.exitCode, 7);
            EXPECT_EQ(error.message, "Parakeet v3 does not support '" + text + "'. " + supported);
        }
    }
}

ASRResult timings(std::vector<TokenTiming> pieces) {
    ASRResult result;
    result.tokenTimings = std::move(pieces);
    return result;
}

TEST(Transcriber, WordPiecesJoinIntoWordsAtWordStarts) {
    // The U+2581 marker or a leading space opens a word, "<blank>" pieces are skipped, and other
    // pieces extend the current word. Confidence is the mean of the counted pieces: "world." gets
    // (0.25+0.75)/2 = 0.5, and "abc" gets (0.1+0.3)/2 = 0.2, which includes the lone marker.
    const auto words = Transcriber::words(timings({{"\u2581Hel", 1, 0.0, 0.1, 0.5f},
                                                   {"<blank>", 0, 0.1, 0.2, 0.0f},
                                                   {"lo", 2, 0.2, 0.3, 1.0f},
                                                   {" world", 3, 0.4, 0.5, 0.25f},
                                                   {".", 4, 0.5, 0.6, 0.75f},
                                                   {"\u2581", 5, 1.0, 1.1, 0.1f},
                                                   {"abc", 6, 1.1, 1.2, 0.3f}}));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "Hello");
    EXPECT_DOUBLE_EQ(words[0].start, 0.0);
    EXPECT_DOUBLE_EQ(words[0].end, 0.3);
    EXPECT_FLOAT_EQ(words[0].confidence, 0.75f);  // the blank piece is not counted
    EXPECT_EQ(words[1].text, "world.");
    EXPECT_FLOAT_EQ(words[1].confidence, 0.5f);
    // A lone word start opens the word: it starts at the marker's time.
    EXPECT_EQ(words[2].text, "abc");
    EXPECT_DOUBLE_EQ(words[2].start, 1.0);
    EXPECT_FLOAT_EQ(words[2].confidence, 0.2f);

    EXPECT_TRUE(Transcriber::words(ASRResult{}).empty());
}

std::vector<std::string> groupTexts(const std::vector<Word>& words) {
    std::vector<std::string> texts;
    for (const auto& group : Transcriber::segments(words, 0.8, 15, 1.5)) texts.push_back(Transcriber::segment(group).text);
    return texts;
}

TEST(Transcriber, SegmentsCloseAtPausesSentencesAndLength) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(groupTexts({}), Texts{});
    // A sentence shorter than 1.5 s does not close; one of 1.6 s does.
    EXPECT_EQ(groupTexts({{"Hi.", 0.0, 0.5, 1}, {"there", 1.0, 1.5, 1}}), Texts{"Hi. there"});
    EXPECT_EQ(groupTexts({{"Hello.", 0.0, 1.6, 1}, {"Next", 1.7, 2.0, 1}}), (Texts{"Hello.", "Next"}));
    // A gap of exactly 0.8 s closes.
    EXPECT_EQ(groupTexts({{"a", 0.5, 1.0, 1}, {"b", 1.8, 2.0, 1}}), (Texts{"a", "b"}));
    // A gap of 0.79 s, just under the 0.8 s pause, keeps the two words in one segment.
    EXPECT_EQ(groupTexts({{"a", 0.5, 1.0, 1}, {"b", 1.79, 2.0, 1}}), Texts{"a b"});
    // The group is measured before the next word joins, so it may end past 15 s.
    std::vector<Word> steady;
    // Forty words 0.5 s apart, each 0.45 s long. When word 30 arrives the group spans 0 to 14.95
    // s, under 15, so it joins and the group reaches 15.45 s. Word 31 then opens a second group
    // holding the remaining nine words.
    for (int i = 0; i < 40; ++i) steady.push_back({"w", i * 0.5, i * 0.5 + 0.45, 1});
    const auto groups = Transcriber::segments(steady, 0.8, 15, 1.5);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_DOUBLE_EQ(groups[0].back().end - groups[0].front().start, 15.45);
}

TEST(Transcriber, SegmentsRoundHalvesAwayFromZero) {
    // 0.0005 s is 0.5 ms and rounds up to 1. 1.2345 s is 1234.5 ms and rounds to 1235. The
    // confidence must equal 0.35 exactly, so the float mean of 0.5 and 0.2 is rounded.
    const auto segment = Transcriber::segment({{"a", 0.0005, 0.5, 0.5f}, {"b", 0.6, 1.2345, 0.2f}});
    EXPECT_EQ(segment.startMs, 1);
    EXPECT_EQ(segment.endMs, 1235);
    EXPECT_EQ(segment.text, "a b");
    EXPECT_EQ(segment.confidence, 0.35);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN confidence leaves the segment without one.
    EXPECT_FALSE(Transcriber::segment({{"a", 0, 1, nan}}).confidence);
}

TEST(Transcriber, ResultDocument) {
    Transcriber::Raw raw;
    // The 1.1 s gap before "Again" splits the segments. The first segment's confidence is
    // (0.9+0.7)/2 = 0.8, and rtf is 2.5/10 = 0.25.
    raw.words = {{"Hello", 0.0, 0.4, 0.9f}, {"world.", 0.5, 0.9, 0.7f}, {"Again", 2.0, 2.5, 0.5f}};
    raw.text = "Hello world. Again";
    raw.duration = 10;
    raw.processingTime = 2.5;
    EXPECT_EQ(encodeJson(Transcriber::result(raw, vocalith::Language::fromRawValue("de"))),
              R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":10000,"processingMs":2500,"rtf":0.25,"language":"de",)"
              R"("segments":[{"startMs":0,"endMs":900,"text":"Hello world.","confidence":0.8},)"
              R"({"startMs":2000,"endMs":2500,"text":"Again","confidence":0.5}],"text":"Hello world. Again"})");

    // Text without timings: one segment over the whole audio with the unrounded confidence.
    Transcriber::Raw untimed;
    untimed.text = "hi";
    untimed.duration = 1.2345;
    untimed.confidence = 0.123456f;
    // The float 0.123456f, widened to double, prints as 0.12345600128173828. The duration of
    // 1.2345 s becomes 1235 ms, both as durationMs and as the segment end.
    EXPECT_EQ(encodeJson(Transcriber::result(untimed, std::nullopt)),
              R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":1235,"processingMs":0,"rtf":0,"language":"auto",)"
              R"("segments":[{"startMs":0,"endMs":1235,"text":"hi","confidence":0.12345600128173828}],"text":"hi"})");

    // Too short to transcribe: no segments, and a duration that is not a number never reaches an integer.
    Transcriber::Raw empty;
    // A NaN duration comes out as durationMs 0 with rtf 0.
    empty.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(encodeJson(Transcriber::result(empty, std::nullopt)),
              R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":0,"processingMs":0,"rtf":0,"language":"auto",)"
              R"("segments":[],"text":""})");
}

}  // namespace
}  // namespace quillet
