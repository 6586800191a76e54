/*
 * Checks how the byte-level BPE tokenizer reads tokenizer.json and encodes text: merges applied by
 * rank, which vocab, merge and added-token entries it keeps, how the pre-tokenizer's Split pattern
 * chooses chunks, and which unusable files it refuses and with what error. Each case writes its
 * JSON into a temporary folder with writeTokenizer and builds a tokenizer from that path.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NeuTtsFixtures.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

namespace vocalith {
namespace {

using namespace neuttstest;
using json = nlohmann::json;
using Tokenizer = NeuTtsBpeTokenizer;

TEST(NeuTtsBpeTokenizerTest, MergesByRankAndLeavesSpecialTokensAsText) {
    quillet::test::TempDir dir{"neutts-tokenizer"};
    // "\u0120" is the byte-level form of a space.
    const json file = json::parse(R"({
        "model": {"vocab": {"H": 1, "i": 2, "Hi": 3, "\u0120": 4, "\u0120Hi": 5, "<": 6, "|": 7, "x": 8,
                            ">": 9, "skipped": "10", "\u0120H": 11},
                  "merges": ["H i", ["\u0120", "Hi"], 7, ["\u0120", "H"]]},
        "added_tokens": [{"content": "<|x|>", "id": 99}, {"content": "nameless"}]})");
    // Entries of the wrong type are skipped, not fatal: the string id "10", the bare 7 among the
    // merges and the added token without an id.
    const Tokenizer tokenizer(writeTokenizer(dir.path(), file));

    // " Hi": "H i" (rank 0) wins over "Ġ H" (rank 3), then "Ġ Hi" (rank 1).
    EXPECT_EQ(tokenizer.encode("Hi Hi"), (std::vector<int64_t>{3, 5}));
    // Added tokens are not matched during encode, so "<|x|>" comes out as its five byte tokens,
    // with "|" giving 7 twice.
    EXPECT_EQ(tokenizer.encode("<|x|>"), (std::vector<int64_t>{6, 7, 8, 7, 9}));
    EXPECT_TRUE(tokenizer.encode("").empty());
    EXPECT_FALSE(tokenizer.vocab().contains("skipped"));
    // The bare 7 still takes up a rank slot, so the pair after it has rank 3, not 2.
    EXPECT_EQ(tokenizer.mergeRank().at("\u0120 H"), 3);
    EXPECT_EQ(tokenizer.addedTokens(), (std::unordered_map<std::string, int64_t>{{"<|x|>", 99}}));
}

TEST(NeuTtsBpeTokenizerTest, FindsTheSplitRuleOfThePreTokenizer) {
    const json split = {{"type", "Split"}, {"pattern", {{"Regex", "\\S+"}}}, {"behavior", "Isolated"}};
    const struct {
        const char* name;
        json root;
        std::optional<std::string> pattern;
    } cases[] = {
        {"none", json::object(), std::nullopt},
        {"split itself", {{"pre_tokenizer", split}}, "\\S+"},
        {"first split of a sequence",
         {{"pre_tokenizer",
           {{"type", "Sequence"},
            {"pretokenizers", {{{"type", "ByteLevel"}}, split, {{"type", "Split"}, {"pattern", {{"Regex", "."}}}}}}}}},
         "\\S+"},
        {"plain-string pattern", {{"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}}}}, std::nullopt},
        {"not an object", {{"pre_tokenizer", "Split"}}, std::nullopt},
    };
    // Only a Split whose pattern is a Regex object counts; inside a Sequence the first such Split
    // wins over the later "." one.
    for (const auto& c : cases) EXPECT_EQ(Tokenizer::extractSplitPattern(c.root), c.pattern) << c.name;

    // The file's pattern drives the chunking: whole words here, where the default splits off punctuation.
    quillet::test::TempDir dir{"neutts-tokenizer-split"};
    json file = tokenizerJson();
    file["model"]["merges"] = json::array({"a b", "ab ."});
    file["model"]["vocab"]["ab"] = 500;
    file["model"]["vocab"]["ab."] = 501;
    // The default chunking yields "ab" and ".", so the pair "ab ." never meets: the result is 500,
    // then the byte id of '.', which is 46.
    EXPECT_EQ(Tokenizer(writeTokenizer(dir.path(), file)).encode("ab."), (std::vector<int64_t>{500, '.'}));
    file["pre_tokenizer"] = split;
    // With \S+ the whole of "ab." is one chunk: "a b" (rank 0) gives ab, then "ab ." (rank 1)
    // gives 501.
    EXPECT_EQ(Tokenizer(writeTokenizer(dir.path(), file)).encode("ab."), (std::vector<int64_t>{501}));
}

TEST(NeuTtsBpeTokenizerTest, RefusesFilesItCannotUse) {
    quillet::test::TempDir dir{"neutts-tokenizer-bad"};
    json noMerges = tokenizerJson();
    noMerges["model"].erase("merges");
    json noVocab = tokenizerJson();
    // A vocab that is an array is reported as missing, with the same message as when the key is
    // absent.
    noVocab["model"]["vocab"] = json::array();
    const struct {
        json file;
        std::string message;
    } cases[] = {
        {json::array(), "Malformed tokenizer.json: root is not an object"},
        {noVocab, "Malformed tokenizer.json: missing model.vocab"},
        {noMerges, "Malformed tokenizer.json: missing model.merges"},
        // Every text would encode to nothing.
        {{{"model", {{"vocab", {{"a", "1"}, {"b", 2.5}, {"c", -3}}}, {"merges", json::array()}}}},
         "Malformed tokenizer.json: model.vocab has no usable entries"},
    };
    for (const auto& c : cases) {
        const auto path = writeTokenizer(dir.path(), c.file);
        // errorText fails the test unless a TokenizerError is thrown, and returns its message for
        // comparison.
        EXPECT_EQ(errorText<Tokenizer::TokenizerError>([&] { Tokenizer{path}; }), c.message);
    }

    // A pattern from the file that does not compile is bad data, not a defect of the program.
    json badPattern = tokenizerJson();
    badPattern["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(unclosed"}}}};
    const auto path = writeTokenizer(dir.path(), badPattern);
    EXPECT_THROW(Tokenizer{path}, std::runtime_error);
    // A missing file comes out as the filesystem error, not as a TokenizerError.
    EXPECT_THROW(Tokenizer{dir / "absent.json"}, std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace vocalith
