/*
 * Checks how CoherePipeline turns token ids into text through a TokenVocabulary, how it parses
 * byte pieces written as "<0x..>", and how it loads vocab.json into that map. Each case pairs an
 * input with its expected text or error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"

namespace vocalith {
namespace {

// Ids 8 to 10 are byte pieces that together form one character; 14 to 16 are malformed byte
// pieces; 17 uses lowercase hex. Ids 0 to 2, 4 and 999 have no entry.
const TokenVocabulary vocabulary{
    {3, "▁eos"},   {5, "▁Hel"},    {6, "lo"},     {7, "▁world"}, {8, "<0xE2>"}, {9, "<0x82>"},  {10, "<0xAC>"},
    {11, "▁a"},    {12, "<|x|>"},  {13, ""},      {14, "<0xZZ>"}, {15, "<0x1>"}, {16, "<0x100>"}, {17, "<0xe2>"},
    {18, "\t"},    {19, "\n"},
};

TEST(CohereVocabularyTest, ConvertsTokensWithByteFallback) {
    struct Case {
        std::vector<int64_t> tokens;
        std::string text;
    };
    // Leading whitespace is dropped (the first "▁", or a leading tab), while later "▁" become
    // spaces and a trailing newline stays. Byte pieces that fail to parse appear as their literal
    // text, ids with no entry vanish, and a lone lead byte at the very end is repaired too.
    const std::vector<Case> cases{
        {{5, 6, 7}, "Hello world"},
        {{8, 9, 10}, "€"},
        // A lone lead byte is repaired before the next piece is appended.
        {{8, 11}, "\uFFFD a"},
        // A skipped token (special, unknown, empty or "<|…|>") does not split the bytes.
        {{8, 3, 9, 12, 999, 13, 10}, "€"},
        {{17, 9, 10, 8}, "€\uFFFD"},
        {{14, 15, 16}, "<0xZZ><0x1><0x100>"},
        {{0, 1, 2, 4}, ""},
        {{}, ""},
        {{18, 5, 19}, "Hel\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.tokens, vocabulary), c.text);
}

TEST(CohereVocabularyTest, ParsesBytePieces) {
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0xE2>"), 0xE2);
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x0a>"), 0x0A);
    // A sign after "0x" is accepted, so "+A" reads as 10. Pieces with one or three digits, non-hex
    // characters or the wrong brackets are rejected.
    EXPECT_EQ(CoherePipeline::parseByteFallback("<0x+A>"), 10);
    for (const char* piece : {"<0xZZ>", "<0x1>", "<0x100>", "<0x++>", "<0xE2]", "(0xE2>", "▁a"}) {
        EXPECT_FALSE(CoherePipeline::parseByteFallback(piece)) << piece;
    }
}

TEST(CohereVocabularyTest, LoadsAnObjectOfStrings) {
    quillet::test::TempDir temp;
    // Keys that do not parse as integers are skipped. A sign is allowed, so "-2" stays negative
    // and "+9" becomes 9.
    quillet::test::writeFile(temp / "vocab.json", R"({"7": "▁a", "x7": "skipped", "-2": "neg", "+9": "plus"})");
    const TokenVocabulary loaded = CoherePipeline::loadVocabulary(temp.path());
    EXPECT_EQ(loaded, (TokenVocabulary{{7, "▁a"}, {-2, "neg"}, {9, "plus"}}));

    const auto failure = [&](const std::string& text) {
        quillet::test::writeFile(temp / "vocab.json", text);
        try {
            CoherePipeline::loadVocabulary(temp.path());
        } catch (const CohereAsrError& error) {
            return error.description();
        }
        return std::string("loaded");
    };
    // A non-string value or a top-level array is a format error. Unreadable JSON and a missing
    // directory surface as the library's own exceptions rather than CohereAsrError.
    EXPECT_EQ(failure(R"({"7": 5})"), "Model not found: Invalid vocab.json format");
    EXPECT_EQ(failure(R"(["a", "b"])"), "Model not found: Invalid vocab.json format");
    quillet::test::writeFile(temp / "vocab.json", "{not json");
    EXPECT_THROW(CoherePipeline::loadVocabulary(temp.path()), nlohmann::json::parse_error);
    EXPECT_THROW(CoherePipeline::loadVocabulary(temp / "absent"), std::system_error);
}

}  // namespace
}  // namespace vocalith
