#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ChatterboxFixtures.hpp"
#include "Support/ProcessorClock.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxBpe.hpp"
#include "Vocalith/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

namespace vocalith {
namespace {

using namespace chatterboxtest;
using quillet::test::TempDir;

constexpr const char* kTokenizer = R"({
  "version": "1.0", "normalizer": null,
  "added_tokens": [{"id": 2, "content": "[SPACE]", "special": true}, {"id": 3, "content": "[en]"}],
  "model": {"type": "BPE",
    "vocab": {"[UNK]": 0, "h": 4, "e": 5, "l": 6, "o": 7, "w": 8, "r": 9, "d": 10, "he": 11, "ll": 12, "[": 13,
              "]": 14, "f": 15, "\u0301": 16, "e\u0301": 17, "x": 18},
    "merges": ["l l", ["h", "e"], ["a", "b", "c"], "e \u0301"]}})";

class ChatterboxTokenizerTest : public ::testing::Test {
  protected:
    ChatterboxTokenizer make(const std::string& json = kTokenizer) {
        std::ofstream(dir_ / "tokenizer.json", std::ios::binary) << json;
        return ChatterboxTokenizer(dir_ / "tokenizer.json");
    }

    TempDir dir_{"chatterbox-tokenizer"};
};

TEST_F(ChatterboxTokenizerTest, EncodesWithLanguageTagSpacesAndUnknowns) {
    const ChatterboxTokenizer tokenizer = make();
    EXPECT_EQ(tokenizer.mergeRank().at("e \u0301"), 3);  // the three-string element still used up index 2
    EXPECT_EQ(tokenizer.unkId(), 0);
    // [en] hello [SPACE] world
    EXPECT_EQ(tokenizer.encode("Hello World", "EN"), (std::vector<int64_t>{3, 11, 12, 7, 2, 8, 7, 9, 6, 10}));
    // Without the tag as an added token it is ordinary text: "[", "fr" (f, r), "]".
    EXPECT_EQ(tokenizer.encode("", "fr"), (std::vector<int64_t>{13, 15, 9, 14}));
    // "[x" starts no added token; "z" is unknown.
    EXPECT_EQ(tokenizer.encode("[xz", "en"), (std::vector<int64_t>{3, 13, 18, 0}));
    // NFKD splits the accent off and a rule joins it back; without the rule it would be two symbols.
    EXPECT_EQ(tokenizer.encode("\u00c9", "en"), (std::vector<int64_t>{3, 17}));
    // A byte that is not UTF-8 is one unknown piece.
    EXPECT_EQ(tokenizer.encode("\xFFx", "en"), (std::vector<int64_t>{3, 0, 18}));
}

TEST_F(ChatterboxTokenizerTest, RejectsFilesOfTheWrongFormAndIdsOutsideTheTable) {
    const struct {
        std::string json;
        std::string message;
    } cases[] = {
        {"[]", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": []}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": {"a": "1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "x"}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{}]})", "tokenizer json: malformed added_tokens entry"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(malformed([&] { make(c.json); }), "Chatterbox asset is malformed: " + c.message) << c.json;

    const ChatterboxTokenizer noUnk = make(R"({"model": {"vocab": {"a": 0}}, "added_tokens": {"x": 1}})");
    EXPECT_EQ(noUnk.unkId(), 1);
    EXPECT_TRUE(noUnk.addedTokens().empty());
    EXPECT_EQ(malformed([&] { noUnk.validate(1); }),
              "Chatterbox asset is malformed: tokenizer [UNK] id 1 out of range");
    noUnk.validate(2);
    EXPECT_EQ(malformed([&] { make().validate(18); }).substr(0, 52),
              "Chatterbox asset is malformed: tokenizer vocab id 18");
    EXPECT_EQ(
        malformed([&] {
            make(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": 9}]})").validate(9);
        }),
        "Chatterbox asset is malformed: tokenizer added-token id 9 for '[x]' outside 0..<9");
}

// The merge order by definition: rescan every pair, merge the leftmost of the lowest rank, repeat.
std::vector<std::string> naiveMerges(std::vector<std::string> symbols,
                                     const ChatterboxBpe::MergeRanks& ranks) {
    while (symbols.size() >= 2) {
        size_t best = 0;
        int64_t bestRank = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto rank = ranks.find(symbols[i] + " " + symbols[i + 1]);
            if (rank != ranks.end() && rank->second < bestRank) {
                best = i;
                bestRank = rank->second;
            }
        }
        if (bestRank == std::numeric_limits<int64_t>::max()) break;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<ptrdiff_t>(best) + 1);
    }
    return symbols;
}

TEST(ChatterboxBpeTest, MergesInRankOrderInLogLinearTime) {
    // Random words over a small alphabet against random rule tables, rules over rule results included.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        ChatterboxBpe::MergeRanks ranks;
        std::vector<std::string> made{"a", "b", "c"};
        for (int64_t rank = 0; rank < 12; ++rank) {
            const std::string left = made[random() % made.size()], right = made[random() % made.size()];
            ranks.emplace(left + " " + right, rank);
            made.push_back(left + right);
        }
        std::vector<std::string> symbols;
        for (size_t i = 0, n = random() % 24; i < n; ++i)
            symbols.push_back(std::string(1, static_cast<char>('a' + random() % 3)));
        EXPECT_EQ(ChatterboxBpe::mergeLoop(symbols, ranks), naiveMerges(symbols, ranks)) << round;
    }

    // One word of 2^17 letters whose table keeps merging it, as a pasted run would: each level halves it.
    ChatterboxBpe::MergeRanks doubling;
    std::string piece = "a";
    for (int64_t rank = 0; rank < 17; ++rank, piece += piece) doubling.emplace(piece + " " + piece, rank);
    const std::vector<std::string> word(size_t{1} << 17, "a");
    const auto start = quillet::test::threadProcessorSeconds();
    const auto merged = ChatterboxBpe::mergeLoop(word, doubling);
    // A tenth of a second here, a second instrumented; rescanning the word for each merge takes minutes.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 10.0);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].size(), size_t{1} << 17);
}

TEST(ChatterboxPuncNormTest, CleansPunctuation) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"  \n", ""},  // nothing to speak: no prompt without text
        {"Wait...", "Wait,"},
        {"a - b; c", "A, b,  c."},
        {"\u4f60\u597d\u3002", "\u4f60\u597d\u3002"},
        {"\u03b1\u03b2", "\u0391\u03b2."},
        {" hello", "hello."},
        {"x \u2014 y: z", "X - y, z."},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vocalith
