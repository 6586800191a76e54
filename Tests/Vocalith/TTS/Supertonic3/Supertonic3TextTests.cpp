/*
 * Tests the Supertonic3 text front end in three layers: the static preprocess step that normalizes
 * text and wraps it in language tags, the processor that maps the wrapped text through an id table
 * to padded ids and a mask, and the chunker that cuts text to a length limit. Most tests build the
 * processor from identityTable, so an expected id is simply the scalar value at that position of
 * the wrapped text. The chunker tests pass Supertonic3UnicodeProcessor::fits as the extra
 * predicate, so they check that every chunk is one the encoder accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "Supertonic3TestSupport.hpp"
#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3TextChunker.hpp"
#include "Vocalith/TTS/Supertonic3/Pipeline/Preprocess/Supertonic3UnicodeProcessor.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {
namespace {

using P = Supertonic3UnicodeProcessor;
using supertonic3test::identityTable;
using Kind = Supertonic3Error::Kind;

// Each case pairs raw text and a language code with the exact tagged string preprocess must
// return; preprocess is static and needs no id table.
TEST(Supertonic3UnicodeProcessor, PreprocessTable) {
    struct Case {
        const char* text;
        const char* lang;
        const char* wrapped;
    };
    const Case cases[] = {
        {"Hello world", "en", "<en>Hello world.</en>"},
        {"  Wait\xE2\x80\xA6  ", "en", "<en>Wait...</en>"},  // the ellipsis decomposes into three full stops
        {"Really?!", "en", "<en>Really?!</en>"},
        {"e.g., apples", "en", "<en>for example, apples.</en>"},
        {"i.e., pears!", "en", "<en>that is, pears!</en>"},
        {"mail me @ home", "en", "<en>mail me at home.</en>"},
        {"a  , b", "en", "<en>a , b.</en>"},  // one blank of two before a comma stays
        {"a ,b ; c ' d", "en", "<en>a,b; c' d.</en>"},
        {"caf\xC3\xA9", "fr", "<fr>cafe\xCC\x81.</fr>"},
        {"x \xC2\xB4 y", "en", "<en>x \xCC\x81 y.</en>"},  // the acute accent arrives as blank + U+0301
        {"\xF0\x9F\x8E\x89\xE2\x98\x80\xF0\x9F\x87\xAB", "en", "<en></en>"},  // emoji only: the tags alone
        {"\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x80\x94 she said_ [ok]", "en", "<en>\"Hi\" - she said ok.</en>"},
        {"It\xE2\x80\x99s ''fine''", "en", "<en>It's'fine'</en>"},  // the blank before an apostrophe goes
        {"say \"\"\"yes\"\"\"", "en", "<en>say \"yes\"</en>"},
        {"10 \\ 20 \xC2\xA9 a/b#c|d", "en", "<en>10 20 a b c d.</en>"},
        {"non\xE2\x80\x91"
         "breaking",
         "en",
         "<en>non\xE2\x80\x90"
         "breaking.</en>"},  // U+2011 becomes U+2010
        {"a\n\tb\xE2\x86\x92"
         "c",
         "en", "<en>a b c.</en>"},
        {"\xED\x95\x9C", "ko",
         "<ko>\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.</ko>"},  // a Hangul syllable: three jamo
        {"\xE3\x80\x8C\xE3\x81\x8C\xE3\x80\x8D", "ja",
         "<ja>\xE3\x80\x8C\xE3\x81\x8B\xE3\x82\x99\xE3\x80\x8D</ja>"},
    };
    // The raw text is streamed after a failed comparison so the failing case can be found in the
    // output.
    for (const Case& c : cases) EXPECT_EQ(P::preprocess(c.text, c.lang), c.wrapped) << c.text;
}

// The identity table makes ids and text comparable: "<en>Hello world.</en>" is 21 scalars, so
// positions 0 to 20 hold those scalars and 21 to 127 hold padding id 0 with mask 0.
TEST(Supertonic3UnicodeProcessor, EncodesIdsAndMask) {
    const P processor(identityTable());
    const auto encoded = processor.encode({"Hello world"}, {"en"});
    ASSERT_EQ(encoded.ids.size(), 1u);
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    const std::u32string wrapped = U"<en>Hello world.</en>";
    ASSERT_EQ(wrapped.size(), 21u);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(encoded.ids[0][i], i < 21 ? int64_t(wrapped[i]) : 0) << i;
        EXPECT_EQ(encoded.mask[0][0][i], i < 21 ? 1.0f : 0.0f) << i;
    }
    // mask takes per-row lengths and a width and nests each row as [1][width]; a length of 5 at
    // width 3 gives all ones rather than failing.
    EXPECT_EQ(P::mask({2, 5}, 3), (std::vector<std::vector<std::vector<float>>>{{{1, 1, 0}}, {{1, 1, 1}}}));
}

// The table is edited so one scalar maps to the table's "no id" value and another maps to a value
// beyond 32 bits, and encode must refuse both as unsupportedCharacter.
TEST(Supertonic3UnicodeProcessor, RefusesWhatTheModelsCannotRead) {
    std::vector<int64_t> table = identityTable();
    table[0x2248] = -1;              // the table's own "no id"
    table[U'q'] = int64_t(1) << 40;  // cannot be a 32-bit model id
    const P processor(table);
    // Local version of supertonic3test::failure around encode; emptyText with "no error" marks a
    // call that threw nothing.
    auto kindOf = [&](const std::string& text, const std::string& lang) {
        try {
            processor.encode({text}, {lang});
        } catch (const Supertonic3Error& error) {
            return std::make_pair(error.kind(), error.description());
        }
        return std::make_pair(Kind::emptyText, std::string("no error"));
    };
    EXPECT_EQ(kindOf("hi", "zz").second, Supertonic3Error::unsupportedLanguage("zz").description());
    EXPECT_EQ(kindOf("hi", "zh").first, Kind::unsupportedLanguage);
    EXPECT_EQ(kindOf("a \xE2\x89\x88 b", "en").second,
              Supertonic3Error::unsupportedCharacter(0x2248).description());
    // This scalar lies past the 0x3200 entries of the identity table, so it has no id at all.
    EXPECT_EQ(kindOf("\xE4\xB8\xAD", "en").second,
              Supertonic3Error::unsupportedCharacter(0x4E2D).description());
    // "quiet" is refused only because of its q, whose id was set to 2^40.
    EXPECT_EQ(kindOf("quiet", "en").first, Kind::unsupportedCharacter);

    // 57 syllables of three jamo each: 171 + 10 scalars. Dropping the end would lose a third of the chunk.
    std::string korean;
    for (int i = 0; i < 57; ++i) korean += "\xEA\xB0\x81";
    EXPECT_FALSE(P::fits(korean, "ko"));
    // The 10 extra scalars are "<ko>" (4), the full stop (1) and "</ko>" (5): 57 * 3 + 10 = 181 >
    // 128, and encode reports the full length rather than cutting the text.
    EXPECT_EQ(kindOf(korean, "ko").second, Supertonic3Error::textTooLong(181, 128).description());
    // Two jamo each: 114 + 10 fits.
    std::string shorter;
    for (int i = 0; i < 57; ++i) shorter += "\xEA\xB0\x80";
    EXPECT_TRUE(P::fits(shorter, "ko"));
    // 57 * 2 + 10 = 124 scalars, so index 123 is the last position the mask sets.
    EXPECT_EQ(processor.encode({shorter}, {"ko"}).mask[0][0][123], 1.0f);
    // Emoji only: the two tags, no period.
    EXPECT_EQ(processor.encode({"\xF0\x9F\x98\x80"}, {"en"}).mask[0][0][8], 1.0f);
    // "<en></en>" is 9 scalars, so index 8 is the last set position and 9 is padding.
    EXPECT_EQ(processor.encode({"\xF0\x9F\x98\x80"}, {"en"}).mask[0][0][9], 0.0f);
}

// s40 and s35 are 40 and 35 characters; joined by a blank they make 76, so a limit of 70 splits
// them and 76 keeps them together. The table also shows the order of cut points: paragraph breaks
// always cut, then sentence ends, then commas, then blanks, and a run with no cut point (90
// letters) comes back whole over the limit. "Dr." does not end a sentence, "one.Third" has no
// blank after its full stop and is not cut there, and five letters with combining marks come back
// whole at a limit of 5.
TEST(Supertonic3TextChunker, ChunkTable) {
    const std::string s40 = std::string(39, 'a') + ".";
    const std::string s35 = std::string(34, 'b') + ".";
    struct Case {
        std::string text;
        int64_t maxLen;
        std::vector<std::string> chunks;
    };
    const Case cases[] = {
        {"", 70, {}},
        {" \n\t ", 70, {}},
        {"Hi. Yo. Ok.", 11, {"Hi. Yo. Ok."}},
        {"Hi. Yo. Ok!", 10, {"Hi. Yo.", "Ok!"}},
        {"Dr. Smith arrived. He sat.", 20, {"Dr. Smith arrived.", "He sat."}},
        // Blanks between an abbreviation and its full stop are trimmed before the test, however many.
        {"Mr" + std::string(40, ' ') + ".  Smith arrived. He sat.",
         60,
         {"Mr" + std::string(40, ' ') + ".  Smith arrived.", "He sat."}},
        {s40 + " " + s35, 70, {s40, s35}},
        {s40 + " " + s35, 76, {s40 + " " + s35}},
        {"One.\n\nTwo.", 70, {"One.", "Two."}},
        {"One.\n \n\n\nTwo.", 70, {"One.", "Two."}},
        {"alpha, beta, gamma, delta", 12, {"alpha, beta", "gamma, delta"}},
        {std::string(90, 'w'), 70, {std::string(90, 'w')}},
        {"First one. Second one.Third", 15, {"First one.", "Second", "one.Third"}},
        {"the quick brown fox jumps", 10, {"the quick", "brown fox", "jumps"}},
        {"e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81",
         5,
         {"e\xCC\x81"
          "e\xCC\x81"
          "e\xCC\x81"
          "e\xCC\x81"
          "e\xCC\x81"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks) << c.text;
}

// The fit test is the Korean encoder check, which counts jamo after decomposition, so text within
// the chunker's 57 limit can still be too long for the encoder.
TEST(Supertonic3TextChunker, CutsFurtherUntilEveryChunkFitsTheEncoder) {
    const auto fits = [](const std::string& chunk) { return P::fits(chunk, "ko"); };
    const std::string syllable = "\xEA\xB0\x81";  // three jamo after decomposition
    std::string words;
    // Nineteen words of three syllables each, separated by blanks, so there are blanks to cut at;
    // word below is one 57-syllable run with none.
    for (int w = 0; w < 19; ++w) words += (w ? " " : "") + syllable + syllable + syllable;
    std::string word;
    for (int i = 0; i < 57; ++i) word += syllable;

    // word alone would be 181 scalars once wrapped, so the chunker must cut inside it even though
    // it has no blank.
    for (const std::string& text : {words, word}) {
        const auto chunks = Supertonic3TextChunker::chunk(text, 57, fits);
        ASSERT_GT(chunks.size(), 1u);
        std::string joined;
        for (const auto& chunk : chunks) {
            EXPECT_TRUE(fits(chunk)) << chunk;
            joined += chunk;
        }
        // Blanks are removed before comparing because blanks at cut points may be dropped; the
        // letters must come back complete and in order.
        std::string compact;
        for (char c : text)
            if (c != ' ') compact += c;
        std::string joinedCompact;
        for (char c : joined)
            if (c != ' ') joinedCompact += c;
        EXPECT_EQ(joinedCompact, compact);  // nothing lost, nothing reordered
    }
    // Chunks that already fit are the plain chunker's.
    EXPECT_EQ(Supertonic3TextChunker::chunk("Hi there. Bye.", 9, fits),
              Supertonic3TextChunker::chunk("Hi there. Bye.", 9));
}

// Text nobody would write, as a caller may still pass it: every piece must come back cut to what the
// encoder takes, in a time that grows with the text rather than with its square.
TEST(Supertonic3TextChunker, HostileTextIsCutPromptly) {
    // Every chunk must pass the English encoder check; the limit of 70 is the plain chunker's
    // length bound.
    const auto fits = [](const std::string& chunk) { return P::fits(chunk, "en"); };
    auto repeated = [](const std::string& unit, size_t times) {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += unit;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // Each case is tens of thousands of characters with no usable cut point or with input that
    // does not decode: 20000 abbreviations, one 20000-letter word, letters carrying 40 combining
    // marks, a run of emoji, and repeated bytes that are not valid UTF-8.
    const Case cases[] = {
        {"abbreviations only", repeated("Dr. ", 20000)},  // no full stop here ends a sentence
        {"one long word", std::string(20000, 'a')},
        {"combining marks", repeated("e" + repeated("\xCC\x81", 40), 500)},
        {"emoji", repeated("\xF0\x9F\x98\x80", 4000)},
        {"invalid UTF-8", repeated("ab\xFF\xFE\xC3", 4000)},
    };
    for (const Case& c : cases) {
        // Processor time of this thread is measured instead of wall time, so time other threads or
        // processes take does not count against the bound.
        const auto start = quillet::test::threadProcessorSeconds();
        const auto chunks = Supertonic3TextChunker::chunk(c.text, 70, fits);
        const double seconds = quillet::test::threadProcessorSeconds() - start;
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(seconds, 40.0) << c.name;  // instrumented, up to some 4.5 s where it takes a quarter of one
#else
        EXPECT_LT(seconds, 10.0) << c.name;
#endif
        // Every case must yield at least one chunk, and no chunk may be empty, even where the
        // input has no cut point at all.
        EXPECT_FALSE(chunks.empty()) << c.name;
        for (const std::string& chunk : chunks) {
            ASSERT_FALSE(chunk.empty()) << c.name;
            ASSERT_TRUE(fits(chunk)) << c.name;
        }
    }
}

}  // namespace
}  // namespace vocalith
