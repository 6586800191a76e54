/*
 * Checks LuxTtsError's messages and accessors, and LuxTtsTokenizer's parsing of tokens.txt content
 * into a token-to-id map with a required pad token. It also checks the rejection of malformed
 * lines, size-bounded reading from a path, and the mapping of phoneme text to ids scalar by scalar
 * with unknown ones logged. parse takes the content directly, so most cases need no file; the path
 * constructor is used only where reading itself is tested.
 */
#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsTokenizer.hpp"

using namespace vocalith;
using quillet::test::CaptureFd;
using quillet::test::TempDir;

namespace {

// Returns the failure text for content that parse must reject and checks its kind is
// tokenizerFailed. "loaded" marks content that parsed.
std::string tokenizerFailure(const std::string& text) {
    try {
        LuxTtsTokenizer::parse(text);
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.kind(), LuxTtsError::Kind::tokenizerFailed);
        return error.description();
    }
    return "loaded";
}

}  // namespace

TEST(LuxTtsErrorTest, Descriptions) {
    EXPECT_EQ(
        LuxTtsError::degenerateDuration(20, 30).description(),
        "LuxTTS duration estimate is degenerate: features length 20 < token count 30 yields < 1 frame per "
        "token, which would collapse every frame onto the pad slot (prompt too short or too many tokens)");
    EXPECT_EQ(LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds").description(),
              "LuxTTS inference failed at TextEncoder: no token_embeds");
    EXPECT_STREQ(LuxTtsError::notInitialized().what(), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(LuxTtsError::corruptedModel("gpu/FmDecoder.mlmodelc", "bad").description(),
              "LuxTTS model gpu/FmDecoder.mlmodelc failed to load: bad");
    // The values each case carries can be read back.
    const auto degenerate = LuxTtsError::degenerateDuration(20, 30);
    // Each case keeps its inputs, so callers can read the values back without parsing the
    // description.
    EXPECT_EQ(std::make_pair(degenerate.featuresLength(), degenerate.tokensCount()), std::make_pair(20, 30));
    const auto failed = LuxTtsError::inferenceFailed("Vocoder282", "no audio output");
    EXPECT_EQ(std::make_pair(failed.detail(), failed.underlying()),
              std::make_pair(std::string("Vocoder282"), std::string("no audio output")));
    EXPECT_EQ(LuxTtsError::corruptedModel("x", "bad").underlying(), "bad");
}

TEST(LuxTtsTokenizerTest, ParsesTokensFile) {
    TempDir dir;
    // The blank line is skipped, vocabSize counts the three entries, and the space character is
    // itself a token.
    quillet::test::writeFile(dir / "tokens.txt", "_\t0\na\t1\n\n \t7\n");
    const LuxTtsTokenizer tokenizer(dir / "tokens.txt");
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.vocabSize(), 3);
    EXPECT_EQ(tokenizer.tokenToId().at(" "), 7);
    // Windows line ends are read like plain ones.
    const auto crlf = LuxTtsTokenizer::parse("_\t3\r\na\t-1\r\n");
    // Ids may be negative, and the pad id is whatever "_" maps to.
    EXPECT_EQ(crlf.padId(), 3);
    EXPECT_EQ(crlf.tokenToId().at("a"), -1);
}

TEST(LuxTtsTokenizerTest, RejectsMalformedFiles) {
    // A line must be exactly two fields split by one tab. A space separator, a trailing space
    // after the id and a third field all fail, and the whole offending line is quoted back.
    EXPECT_EQ(tokenizerFailure("_\t0\na 1\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a 1");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t1 \n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a\t1 ");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t1\t2\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: a\t1\t2");
    EXPECT_EQ(tokenizerFailure("_\t\n"), "LuxTTS tokenizer failure: malformed tokens.txt line: _\t");
    // An id beyond int range is malformed rather than wrapped.
    EXPECT_EQ(tokenizerFailure("_\t99999999999999999999\n"),
              "LuxTTS tokenizer failure: malformed tokens.txt line: _\t99999999999999999999");
    EXPECT_EQ(tokenizerFailure("_\t0\na\t1\na\t2\n"), "LuxTTS tokenizer failure: duplicate token: a");
    // Parse fails without "_" even when every other line is well formed.
    EXPECT_EQ(tokenizerFailure("a\t1\n"), "LuxTTS tokenizer failure: tokens.txt has no pad token '_'");
    TempDir dir;
    try {
        LuxTtsTokenizer tokenizer(dir / "absent.txt");
        FAIL();
    } catch (const LuxTtsError& error) {
        // Only the prefix is compared; the operating system's reason follows after ": ".
        EXPECT_EQ(error.description().rfind(
                      "LuxTTS tokenizer failure: cannot read " + (dir / "absent.txt").string() + ": ", 0),
                  0u)
            << error.description();
    }
}

TEST(LuxTtsTokenizerTest, LooksUpScalarsAndLogsSkippedOnce) {
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\na\t1\nb\t2\ne\t3\nab\t9\n");
    CaptureFd capture;
    // Lookup is per scalar, so the two-letter token "ab" never matches here. x and q are dropped,
    // and the log line names each once even though x occurs twice.
    EXPECT_EQ(tokenizer.tokenIds("axbqxa"), (std::vector<int>{1, 2, 1}));
    // A base letter and its combining mark are two lookups.
    EXPECT_EQ(tokenizer.tokenIds("e\u0301"), (std::vector<int>{3}));
    // Empty input gives no ids and writes no log line, which the third search below confirms.
    EXPECT_TRUE(tokenizer.tokenIds("").empty());
    const std::string log = capture.finish();
    EXPECT_NE(log.find("Skipped OOV phoneme tokens: q x\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Skipped OOV phoneme tokens: \u0301\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Skipped OOV phoneme tokens: \n"), std::string::npos) << log;
    // The vector overload looks up whole strings: "ab" maps to 9, "zz" is dropped, and the pad
    // token "_" is returned like any other.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"ab", "zz", "_"}), (std::vector<int>{9, 0}));
}

// A folder where the file should be, or an endless one, is a read failure; phonemes that are not UTF-8
// lose only the bad bytes.
TEST(LuxTtsTokenizerTest, HostileInput) {
    TempDir dir;
    // A directory at the path fails with the system message "Is a directory".
    std::filesystem::create_directories(dir / "tokens.txt");
    try {
        LuxTtsTokenizer tokenizer(dir / "tokens.txt");
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.description(), "LuxTTS tokenizer failure: cannot read " +
                                           (dir / "tokens.txt").string() + ": Is a directory");
    }
    // An endless source is cut off rather than read until memory runs out.
    std::filesystem::create_symlink("/dev/zero", dir / "endless.txt");
    // /dev/zero never ends, so reading stops with "File too large" instead of exhausting memory.
    try {
        LuxTtsTokenizer tokenizer(dir / "endless.txt");
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.description(), "LuxTTS tokenizer failure: cannot read " +
                                           (dir / "endless.txt").string() + ": File too large");
    }
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\na\t1\nb\t2\n");
    CaptureFd capture;
    // The invalid bytes are dropped while a and b still map to 1 and 2.
    EXPECT_EQ(tokenizer.tokenIds("a\xff"
                                 "b\xc3"),
              (std::vector<int>{1, 2}));
    capture.finish();
}
