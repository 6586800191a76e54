/*
 * Tests the static text-preparation helpers of PocketTtsSynthesizer: normalisation, sentence and
 * clause splitting, chunking under token and cache budgets, cache-position and frame estimates,
 * and running time on long adversarial text. Each test calls the static functions directly with
 * literal inputs and compares whole results. The chunking tests share one SentencePieceTokenizer
 * built from the fixture model, so each expected cut follows from its token counts. Expected
 * chunks pair the text with a flag that is true for a piece that continues a sentence cut earlier.
 * Timing checks measure the calling thread's processor seconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFailure.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsPackFixture.hpp"

using namespace vocalith;
using Chunk = PocketTtsSynthesizer::TextChunk;
using Strings = std::vector<std::string>;

namespace {

// One token per character and one per space, plus the leading word marker.
const SentencePieceTokenizer& tokenizer() {
    // Both locals are static, so the model is loaded and the tokenizer built once per process and
    // then shared by every test that calls this.
    static const auto model = quillet::test::PocketTtsPackFixture::tokenizerModel();
    static const SentencePieceTokenizer instance(model);
    return instance;
}

// Shorthands for the languages passed to each helper; the French one switches on French
// abbreviations and guillemet handling.
const auto english = PocketTtsLanguage::english;
const auto french = PocketTtsLanguage::french24L;

}  // namespace

TEST(PocketTtsTextChunking, Normalisation) {
    // The bool is the second argument of normalizeText; frames is the expected framesAfterEos.
    struct Case {
        std::string in;
        bool mid;
        std::string text;
        int frames;
    };
    // Inputs given with the bool false come back capitalised and ending in a period, with trailing
    // ",", ";" or ":" replaced. "hello world" and empty input also get eight leading spaces and 3
    // frames, while longer inputs get 1. With the bool true, "hello world" is returned unchanged.
    // Curly quotes become ASCII, runs of blanks collapse, and é is upper-cased to É.
    const std::vector<Case> cases{
        {"hello world", false, "        Hello world.", 3},
        {"hello world", true, "hello world", 1},
        {"one, two, three, four, five;", false, "One, two, three, four, five.", 1},
        {"  one\n\ntwo \t three  four five six?  ", false, "One two three four five six?", 1},
        {"\u2018it\u2019s\u2019 \u201Cquoted\u201D text here now", false, "'it's' \"quoted\" text here now.",
         1},
        {"\u00E9t\u00E9 est l\u00E0 pour nous tous", false, "\u00C9t\u00E9 est l\u00E0 pour nous tous.", 1},
        {"", false, "        ", 3},
        {"word,:", false, "        Word.", 3},
    };
    for (const Case& c : cases) {
        const auto result = PocketTtsSynthesizer::normalizeText(c.in, c.mid, english);
        EXPECT_EQ(result.text, c.text) << c.in;
        EXPECT_EQ(result.framesAfterEos, c.frames) << c.in;
    }
    // Under French, guillemets become straight double quotes and the no-break space a plain space;
    // under English the guillemets stay.
    EXPECT_EQ(
        PocketTtsSynthesizer::normalizeText("\u00ABoui\u00BB\u00A0dit-il ici et l\u00E0", false, french).text,
        "\"oui\" dit-il ici et l\u00E0.");
    EXPECT_EQ(
        PocketTtsSynthesizer::normalizeText("\u00ABoui\u00BB dit-il ici et l\u00E0", false, english).text,
        "\u00ABoui\u00BB dit-il ici et l\u00E0.");
}

TEST(PocketTtsTextChunking, SentencesAndClauses) {
    struct Case {
        std::string text;
        PocketTtsLanguage language;
        Strings sentences;
    };
    // Titles, initials and decimals do not end a sentence, but "e.g." splits at each dot and so
    // does "Wait...". A closing quote after a sentence-ending dot goes to the next piece. "M."
    // holds only in French, and lower-case "m." splits in English.
    const std::vector<Case> cases{
        {"Dr. Smith arrived.", english, {"Dr. Smith arrived."}},
        {"J. K. wrote it.", english, {"J. K. wrote it."}},
        {"Pi is 3.14 today.", english, {"Pi is 3.14 today."}},
        {"e.g. this", english, {"e.", "g.", "this"}},
        {"Wait... what", english, {"Wait.", ".", ".", "what"}},
        {"Stop! Really? \"Yes.\" Done", english, {"Stop!", "Really?", "\"Yes.", "\" Done"}},
        {"M. Dupont est l\u00E0.", french, {"M. Dupont est l\u00E0."}},
        {"m. Dupont", english, {"m.", "Dupont"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PocketTtsSynthesizer::splitSentences(c.text, c.language), c.sentences) << c.text;
    // Pins the size of each abbreviation list, so adding or removing an entry shows up here.
    EXPECT_EQ(PocketTtsSynthesizer::abbreviations().size(), 35u);
    EXPECT_EQ(PocketTtsSynthesizer::frenchAbbreviations().size(), 37u);

    // The last word before a dot is the one after the last space, with blanks at the front trimmed.
    EXPECT_EQ(PocketTtsSynthesizer::splitSentences("\tA. x", english), (Strings{"A. x"}));
    // The tab before the dot leaves "A\t" as the word, which is not an initial, so the text splits
    // after it.
    EXPECT_EQ(PocketTtsSynthesizer::splitSentences("Dr . x A\t. y", english), (Strings{"Dr . x A\t.", "y"}));
    EXPECT_EQ(PocketTtsSynthesizer::splitSentences("\t . x", english), (Strings{".", "x"}));

    // A comma between digits is not a clause boundary, so "1,000" stays whole.
    EXPECT_EQ(PocketTtsSynthesizer::splitAtClauseBoundaries("1,000 apples, pears"),
              (Strings{"1,000 apples,", "pears"}));
    // Semicolons, colons and commas split even with no space after them, and a comma with a space
    // before it stays with its word.
    EXPECT_EQ(PocketTtsSynthesizer::splitAtClauseBoundaries("a; b: c,d ,"),
              (Strings{"a;", "b:", "c,", "d ,"}));
}

TEST(PocketTtsTextChunking, ChunksKeepSentencePiecesApart) {
    // Empty or all-blank text still yields one empty chunk rather than none.
    EXPECT_EQ(PocketTtsSynthesizer::chunkTextWithMetadata("", tokenizer(), 20, 20, std::nullopt, english),
              (std::vector<Chunk>{{"", false}}));
    EXPECT_EQ(
        PocketTtsSynthesizer::chunkTextWithMetadata(" \n\t ", tokenizer(), 20, 20, std::nullopt, english),
        (std::vector<Chunk>{{"", false}}));
    EXPECT_EQ(PocketTtsSynthesizer::chunkTextWithMetadata("short  text", tokenizer(), 20, 20, std::nullopt,
                                                          english),
              (std::vector<Chunk>{{"short text", false}}));

    // The long sentence is cut at its clauses; its first piece starts a sentence, the rest continue it.
    // Neither side of the cut merges across it, while the two short sentences after it merge.
    const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(
        "aaaa bbbb, cccc dddd, eeee ffff. Hi. Go.", tokenizer(), 20, std::nullopt, std::nullopt, english);
    // With one token per character plus the marker, the first sentence is 33 tokens, over the 20
    // maximum. Two clauses together are 22, so each clause stands alone, while "Hi. Go." is 8 and
    // fits.
    EXPECT_EQ(chunks,
              (std::vector<Chunk>{
                  {"aaaa bbbb,", false}, {"cccc dddd,", true}, {"eeee ffff.", true}, {"Hi. Go.", false}}));

    // A preferred budget keeps whole sentences apart that the maximum would allow together.
    EXPECT_EQ(PocketTtsSynthesizer::chunkTextWithMetadata("Hi there. Go now.", tokenizer(), 100, 10,
                                                          std::nullopt, english),
              (std::vector<Chunk>{{"Hi there.", false}, {"Go now.", false}}));
    // "Hi there. Go now." is 18 tokens, over the preferred 10 but within 50; "Hi there." alone is
    // exactly 10.
    EXPECT_EQ(PocketTtsSynthesizer::chunkTextWithMetadata("Hi there. Go now.", tokenizer(), 100, 50,
                                                          std::nullopt, english),
              (std::vector<Chunk>{{"Hi there. Go now.", false}}));
}

TEST(PocketTtsTextChunking, CacheRoomSplitsWords) {
    // At position 460 a one-word chunk needs 32 frames of room and a two-word chunk 38, which "ab cd"
    // (15 tokens) does not leave.
    EXPECT_EQ(
        PocketTtsSynthesizer::chunkTextWithMetadata("ab cd", tokenizer(), 100, std::nullopt, 460, english),
        (std::vector<Chunk>{{"ab", false}, {"cd", true}}));
    // At cache position 0 there is room for the whole text, so nothing is split.
    EXPECT_EQ(
        PocketTtsSynthesizer::chunkTextWithMetadata("ab cd", tokenizer(), 100, std::nullopt, 0, english),
        (std::vector<Chunk>{{"ab cd", false}}));
    // A word too long for any budget is handed on whole.
    EXPECT_EQ(
        PocketTtsSynthesizer::splitAtWordBoundaries("abcdefghij", tokenizer(), 2, std::nullopt, english),
        (Strings{"abcdefghij"}));
    // Each word over the budget becomes its own piece rather than being cut inside the word.
    EXPECT_EQ(PocketTtsSynthesizer::splitOversizedSentence("abcdefghij klmnop", tokenizer(), 2, std::nullopt,
                                                           english),
              (Strings{"abcdefghij", "klmnop"}));
    // A lone last word takes the previous piece's last word when both then fit.
    EXPECT_EQ(PocketTtsSynthesizer::splitAtWordBoundaries("aa bb cc", tokenizer(), 15, std::nullopt, english),
              (Strings{"aa", "bb cc"}));
}

// Argument order in these calls is requested tokens, then voice cache position.
TEST(PocketTtsTextChunking, BudgetsAndEstimates) {
    // Results match requested − position − 1: 512 − 130 − 1 = 381 and 512 − 510 − 1 = 1. With
    // position 0, the requested 50 is returned as is.
    EXPECT_EQ(PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, 130), 381);
    EXPECT_EQ(PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(PocketTtsSynthesizer::effectiveMaxTokensPerChunk(50, 0), 50);
    const auto message = [](int requested, int64_t position) {
        return quillet::test::processingFailure(
            [&] { PocketTtsSynthesizer::effectiveMaxTokensPerChunk(requested, position); });
    };
    EXPECT_EQ(message(512, 511),
              "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for "
              "generation");
    // The zero request is reported even with an impossible position, so the request is checked
    // first.
    EXPECT_EQ(message(0, 9999), "PocketTTS maxTokensPerChunk must be greater than zero");
    EXPECT_EQ(message(10, -1), "PocketTTS voice cache position cannot be negative");

    PocketTtsVoiceData cloned(std::vector<float>(125 * 1024), 125, std::nullopt);
    // A cloned voice of 125 prompt frames occupies 126 positions, and an empty voice occupies
    // none.
    EXPECT_EQ(PocketTtsSynthesizer::voiceCachePosition(cloned), 126);
    EXPECT_EQ(PocketTtsSynthesizer::voiceCachePosition(PocketTtsVoiceData{}), 0);
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 130;
    EXPECT_EQ(PocketTtsSynthesizer::voiceCachePosition(PocketTtsVoiceData({}, 0, snapshot)), 130);
    snapshot.layers = {{{}, 120}, {{}, 125}, {{}, 90}};
    // Once the snapshot has layers, the result is the largest layer length (125 of 120, 125 and
    // 90) instead of cacheSeqLen.
    EXPECT_EQ(PocketTtsSynthesizer::voiceCachePosition(PocketTtsVoiceData({}, 0, snapshot)), 125);

    // Empty text still gets 25 frames from both estimates, and the estimates grow with the text.
    EXPECT_EQ(PocketTtsSynthesizer::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(PocketTtsSynthesizer::estimateRequiredCacheFrames("a b\n c"), 44);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames(""), 25);
    EXPECT_EQ(PocketTtsSynthesizer::estimateMaxFrames("a b c"), 62);
}

TEST(PocketTtsTextChunking, LongHostileTextTakesLinearTime) {
    // Repeats the piece until the text reaches at least the given size, so the last copy may
    // overshoot.
    const auto filled = [](const std::string& piece, size_t size) {
        std::string text;
        while (text.size() < size) text += piece;
        return text;
    };
    // Dots that end no sentence (decimals, initials, abbreviations) once made each dot look back over
    // the whole sentence so far: 64 KB of them took about a minute.
    // About a second each here; instrumented, some 15 s.
#if defined(__SANITIZE_ADDRESS__)
    const double secondsAllowed = 120.0;
#else
    const double secondsAllowed = 10.0;
#endif
    // Each piece fills 64 KiB with dots that end no sentence: decimals, initials or abbreviations.
    for (const std::string piece : {"1.", "A. ", "Dr. "}) {
        const std::string text = filled(piece, 64 * 1024);
        const auto start = quillet::test::threadProcessorSeconds();
        const auto chunks =
            PocketTtsSynthesizer::chunkTextWithMetadata(text, tokenizer(), 386, 50, 125, english);
        EXPECT_LT(quillet::test::threadProcessorSeconds() - start, secondsAllowed) << piece;
        EXPECT_FALSE(chunks.empty());
    }
    // Each curly quote replaced in place moved the rest of the text.
    const std::string quotes = filled("\u2019", 3 * 1024 * 1024);
    const auto start = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(PocketTtsSynthesizer::normalizeText(quotes, true, english).text,
              std::string(quotes.size() / 3, '\''));
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, secondsAllowed);
}
