/*
 * Exercises Tokenizer loading and decoding on vocab files written into a temporary directory. The
 * cases cover how word pieces join, which separators are trimmed, which JSON keys become ids and
 * which files are refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace vocalith {
namespace {

using quillet::test::TempDir;

// Overwrites vocab.json on every call, so one directory holds one vocabulary at a time; the
// temporary stream closes at the end of the statement, before the path is returned.
std::filesystem::path writeVocab(const TempDir& dir, const std::string& json) {
    const auto path = dir / "vocab.json";
    std::ofstream(path) << json;
    return path;
}

TEST(TokenizerTests, DecodesPiecesAsWordsAndTrimsSpaceSeparators) {
    TempDir dir;
    const Tokenizer tokenizer(writeVocab(dir, R"({"0": "<unk>", "1": "▁the", "2": "▁cat", "3": "s", "4": "▁",
        "5": "\u00a0x\t", "6": "y\n", "7": "\u3000"})"));
    // Each case is checked against both Tokenizer::decode and StreamingAsrUtils::decodeTokens,
    // which must agree; {3, 1} gives "s the" because a piece without a leading marker joins
    // without a space.
    const std::vector<std::pair<std::vector<int64_t>, std::string>> cases{
        {{}, ""},           {{1, 2, 3}, "the cats"}, {{3, 1}, "s the"},
        {{4, 4}, ""},       {{99, 1, 98}, "the"},  // unknown ids are skipped
        {{5}, "x"},                                // no-break space and tab trimmed
        {{1, 6}, "they\n"},                        // a trailing newline stays
        {{7, 2, 7}, "cat"},                        // ideographic space is a space separator
    };
    for (const auto& [ids, expected] : cases) {
        EXPECT_EQ(tokenizer.decode(ids), expected);
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(ids, tokenizer), expected);
    }
}

TEST(TokenizerTests, ParsesOnlyPlainDecimalKeys) {
    TempDir dir;
    const Tokenizer tokenizer(writeVocab(dir, R"({"+7": "seven", "-3": "minus", "7a": "a", " 8": "b", "": "c",
        "99999999999999999999": "big", "10": "ten"})"));
    // All seven entries stay in vocab(), but vocabulary() holds only "+7", "-3" and "10"; the
    // suffixed, space-led, empty and oversized keys do not parse as ids.
    EXPECT_EQ(tokenizer.vocab().size(), 7u);
    EXPECT_EQ(tokenizer.vocabulary().size(), 3u);
    EXPECT_EQ(tokenizer.piece(7), "seven");
    EXPECT_EQ(tokenizer.piece(-3), "minus");
    EXPECT_EQ(tokenizer.piece(10), "ten");
    // piece and rawToken agree for parsed ids, for an unparsed key's would-be id 8 and for absent
    // ids 0 and 42.
    for (const int64_t id : {7, -3, 10, 8, 0, 42}) EXPECT_EQ(tokenizer.piece(id), tokenizer.rawToken(id));
    EXPECT_FALSE(tokenizer.piece(8).has_value());
}

TEST(TokenizerTests, RefusesFilesThatAreNotAnObjectOfPieces) {
    TempDir dir;
    // A missing file surfaces as system_error and malformed JSON as any exception, while valid
    // JSON of the wrong shape gives ASRError.
    EXPECT_THROW(Tokenizer(dir / "missing.json"), std::system_error);
    EXPECT_ANY_THROW(Tokenizer(writeVocab(dir, "{not json")));
    for (const std::string json : {R"(["a", "b"])", "42", R"({"1": "a", "2": 3})", R"({"1": null})"}) {
        EXPECT_THROW(Tokenizer(writeVocab(dir, json)), ASRError) << json;
    }
    // An empty object loads, and every id then decodes to nothing.
    const Tokenizer empty(writeVocab(dir, "{}"));
    EXPECT_EQ(empty.decode({0, 1, 2}), "");
}

}  // namespace
}  // namespace vocalith
