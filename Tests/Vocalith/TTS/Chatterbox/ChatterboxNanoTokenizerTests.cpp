#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChatterboxFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxNanoTokenizer.hpp"

namespace vocalith {
namespace {

using namespace chatterboxtest;
using quillet::test::TempDir;

// Byte-level symbols: "\u0120" is the space byte.
constexpr const char* kVocabJson = R"({"H": 0, "e": 1, "l": 2, "o": 3, "\u0120": 4, "w": 5, "r": 6, "d": 7,
  "\u0120w": 8, "\u0120wo": 9, "ll": 10, "He": 11, "!": 12, "\u00c3": 13, "\u00a9": 14, "\u00c3\u00a9": 15})";
constexpr const char* kMerges = "#version: 0.2\nl l\n\u0120 w\n\u0120w o\nH e\n\u00c3 \u00a9\n";
constexpr const char* kAdded = R"({"<x>": 100, "<xy>": 101})";

class ChatterboxNanoTokenizerTest : public ::testing::Test {
protected:
    ChatterboxNanoTokenizer make(const std::string& vocab = kVocabJson, const std::string& merges = kMerges,
                                 const std::string& added = kAdded) {
        write("vocab.json", vocab);
        write("merges.txt", merges);
        write("added_tokens.json", added);
        return ChatterboxNanoTokenizer(dir_ / "vocab.json", dir_ / "merges.txt", dir_ / "added_tokens.json");
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    TempDir dir_{"chatterbox-nano-tokenizer"};
};

TEST_F(ChatterboxNanoTokenizerTest, EncodesThroughBytesMergesAndAddedTokens) {
    const ChatterboxNanoTokenizer tokenizer = make();
    EXPECT_TRUE(tokenizer.encode("").empty());
    // "Hello" merges "l l" (rank 0) before "H e"; " world" starts from U+0120 w o r l d.
    EXPECT_EQ(tokenizer.encode("Hello world"), (std::vector<int64_t>{11, 10, 3, 9, 6, 2, 7}));
    // The added tokens sit where they occur, the longer one winning; their characters are never merged.
    EXPECT_EQ(tokenizer.encode("He<xy>He<x>"), (std::vector<int64_t>{11, 101, 11, 100}));
    // Two bytes of U+00E9 map to U+00C3 U+00A9 and merge; a symbol missing from the vocabulary is dropped.
    EXPECT_EQ(tokenizer.encode("\u00e9z!"), (std::vector<int64_t>{15, 12}));
    // Bytes that are not UTF-8 are mapped as bytes like any other: 0xC3 is "\u00c3", 0xFF is not in the vocabulary.
    EXPECT_EQ(tokenizer.encode("He\xFF\xC3"), (std::vector<int64_t>{11, 13}));
    EXPECT_EQ(tokenizer.mergeRank().at("l l"), 0);

    EXPECT_EQ(ChatterboxBpe::byteChars()[32], "\u0120");
    EXPECT_EQ(ChatterboxBpe::byteChars()[10], "\u010A");
    EXPECT_EQ(ChatterboxBpe::byteChars()[173], "\u0143");
    EXPECT_EQ(ChatterboxBpe::byteChars()[65], "A");
}

TEST_F(ChatterboxNanoTokenizerTest, MergesWithCrLfLineEndsStillMerge) {
    const ChatterboxNanoTokenizer tokenizer = make(kVocabJson, "#version: 0.2\r\nl l\r\nH e\r\n");
    EXPECT_EQ(tokenizer.mergeRank().size(), 2u);
    EXPECT_EQ(tokenizer.encode("Hell"), (std::vector<int64_t>{11, 10}));
}

TEST_F(ChatterboxNanoTokenizerTest, RejectsFilesOfTheWrongForm) {
    EXPECT_EQ(malformed([&] { make("[1, 2]"); }), "Chatterbox asset is malformed: vocab.json: not an object");
    EXPECT_EQ(malformed([&] { make(R"({"a": "1"})"); }),
              "Chatterbox asset is malformed: vocab.json: non-integer id for 'a'");
    EXPECT_EQ(malformed([&] { make(kVocabJson, kMerges, R"({"<x>": 1.5})"); }),
              "Chatterbox asset is malformed: added_tokens.json: non-integer id for '<x>'");
    EXPECT_THROW(make("{"), nlohmann::json::parse_error);
    // Merges that are not UTF-8 text are a read error, not rules that silently never match.
    EXPECT_THROW(make(kVocabJson, "l l\n\xC3 \xFF\n"), std::filesystem::filesystem_error);
    EXPECT_THROW(ChatterboxNanoTokenizer(dir_ / "none.json", dir_ / "none.txt", dir_ / "none.json"),
                 std::filesystem::filesystem_error);
}

TEST_F(ChatterboxNanoTokenizerTest, ValidatesIdsAgainstTheEmbeddingRows) {
    const ChatterboxNanoTokenizer tokenizer = make(R"({"a": 50275})", "", R"({"<x>": 3})");
    tokenizer.validate(50276);
    EXPECT_EQ(malformed([&] { make(R"({"a": 50276})", "", "{}").validate(50276); }),
              "Chatterbox asset is malformed: vocab id 50276 for 'a' outside 0..<50276");
    EXPECT_EQ(malformed([&] { make(R"({"a": 1})", "", R"({"<x>": -1})").validate(50276); }),
              "Chatterbox asset is malformed: added-token id -1 for '<x>' outside 0..<50276");
}

TEST(ChatterboxNanoPuncNormTest, CleansPunctuation) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},  // nothing to speak: no stand-in sentence
        {" \t\n ", ""},
        {"hello   world", "Hello world."},
        {"Wait...", "Wait..."},
        {"a: b", "A, b."},
        {" hello", "hello."},
        {"wait\u2026 now", "Wait,  now."},
        {"\u201Cit\u2019s\u201D \u2014 ok", "\"it's\" - ok."},
        {"Really?", "Really?"},
        {"\u00e9t\u00e9", "\u00c9t\u00e9."},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vocalith
