#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

using namespace vocalith;

namespace {

using Tokens = std::vector<TokenEntry>;

const ChunkProcessor processor = ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0);

// Tokens at consecutive frames from `frame` on.
Tokens run(std::vector<int64_t> ids, int64_t frame) {
    Tokens tokens;
    for (int64_t id : ids) tokens.push_back({id, frame++, 0.9f, 1});
    return tokens;
}

std::vector<int64_t> idsOf(const Tokens& tokens) {
    std::vector<int64_t> ids;
    for (const auto& token : tokens) ids.push_back(token.token);
    return ids;
}

// 1 to 9 start words, 11 to 19 continue them; 7 and 9 are "the" in two cases.
const ChunkProcessor::Vocabulary vocabulary{{1, "\u2581a"},   {2, "\u2581b"},   {3, "\u2581c"},   {4, "\u2581d"},
                                            {5, "\u2581hel"}, {6, "\u2581e"},   {7, "\u2581The"}, {8, "\u2581f"},
                                            {9, "\u2581the"}, {11, "lo"},       {12, "x"},        {13, "y"}};

}  // namespace

TEST(ChunkMergingTests, SplicesAlongWhatBothChunksDecodedAlike) {
    const auto splice = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    const auto merge = [&](const Tokens& left, const Tokens& right) {
        return processor.mergeChunks(left, right, splice, variants);
    };
    EXPECT_EQ(merge({}, run({1, 2}, 5)), run({1, 2}, 5));
    EXPECT_EQ(merge(run({1, 2}, 5), {}), run({1, 2}, 5));
    // Not overlapping in time (8.08 s and 8.16 s): joined.
    EXPECT_EQ(idsOf(merge(run({1, 2}, 99), run({3, 4}, 102))), (std::vector<int64_t>{1, 2, 3, 4}));

    // A shared run: the stretch appears once.
    EXPECT_EQ(merge(run({1, 2, 3, 4, 6, 8}, 100), run({3, 4, 6, 8, 1, 2}, 102)), run({1, 2, 3, 4, 6, 8, 1, 2}, 100));

    // «▁The» in the right chunk matches «▁the» at the same time; the left chunk's token is kept.
    const Tokens cased = merge(run({1, 9, 2, 3}, 100), run({7, 2, 3, 4}, 101));
    EXPECT_EQ(idsOf(cased), (std::vector<int64_t>{1, 9, 2, 3, 4}));

    // Scattered matches: between two of them the longer gap wins, the left one on a tie.
    const Tokens left{{1, 100, 0.9f, 1}, {12, 101, 0.9f, 1}, {2, 102, 0.9f, 1}, {4, 103, 0.9f, 1}, {3, 104, 0.9f, 1},
                      {6, 105, 0.9f, 1}};
    const Tokens right{{1, 100, 0.9f, 1}, {13, 101, 0.9f, 1}, {13, 101, 0.9f, 1}, {2, 102, 0.9f, 1},
                       {8, 103, 0.9f, 1},  {3, 104, 0.9f, 1},  {6, 105, 0.9f, 1}};
    EXPECT_EQ(idsOf(merge(left, right)), (std::vector<int64_t>{1, 13, 13, 2, 4, 3, 6}));

    // Without vocabulary sets the tail is simply appended.
    EXPECT_EQ(idsOf(processor.mergeChunks(run({1, 2, 5}, 100), run({2, 5, 11, 3}, 101), std::nullopt, std::nullopt)),
              (std::vector<int64_t>{1, 2, 5, 11, 3}));
}

TEST(ChunkMergingTests, SeamsNeverSplitAWord) {
    const auto splice = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    // The last match is «▁hel» and the right chunk goes on with «lo»: the seam word comes whole from the right.
    const Tokens merged = processor.mergeChunks(run({1, 2, 5}, 100), run({2, 5, 11, 3}, 101), splice, std::nullopt);
    EXPECT_EQ(merged, (Tokens{{1, 100, 0.9f, 1}, {2, 101, 0.9f, 1}, {5, 102, 0.9f, 1}, {11, 103, 0.9f, 1},
                              {3, 104, 0.9f, 1}}));

    // The right chunk starts inside a word and holds no word start up to the last match: a left chunk that
    // decoded past the word's end finishes it; one that stops inside the word leaves the rest to the right.
    EXPECT_EQ(idsOf(processor.mergeChunks(run({1, 12, 13, 11, 3}, 100), run({12, 13, 12, 3, 4}, 101), splice,
                                          std::nullopt)),
              (std::vector<int64_t>{1, 12, 13, 11, 3, 4}));
    EXPECT_EQ(idsOf(processor.mergeChunks(run({1, 12, 13}, 100), run({12, 13, 11, 2}, 101), splice, std::nullopt)),
              (std::vector<int64_t>{1, 12, 13, 11, 2}));

    // A midpoint cut that lands on a continuation piece: the left part finishes its word, the right part
    // starts at a word start.
    const Tokens left{{1, 100, 0.9f, 1}, {5, 110, 0.9f, 1}, {11, 113, 0.9f, 1}, {12, 114, 0.9f, 1}};
    const Tokens right{{13, 111, 0.9f, 1}, {13, 113, 0.9f, 1}, {3, 116, 0.9f, 1}, {4, 117, 0.9f, 1}};
    EXPECT_EQ(idsOf(processor.mergeChunks(left, right, splice, std::nullopt)), (std::vector<int64_t>{1, 5, 11, 12, 3, 4}));
}

TEST(ChunkMergingTests, VocabularySetsAndMonotonicTimestamps) {
    EXPECT_EQ(ChunkProcessor::spliceSafeTokenIds({{1, "\u2581a"}, {2, "b"}, {3, ","}, {5, "$"}, {4, ""}, {6, " c"}}),
              (ChunkProcessor::TokenIdSet{1, 3, 5, 6}));
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));

    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{7, "\u2581The"}, {9, "\u2581the"}, {3, "\u2581THE"}, {4, "x"}}),
              (ChunkProcessor::CaseVariantMap{{7, 9}, {9, 9}, {3, 9}}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{5, "A"}, {2, "B"}}));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{8, "\u2581Ok"}, {6, "\u2581OK"}}),
              (ChunkProcessor::CaseVariantMap{{8, 6}, {6, 6}}));
    EXPECT_EQ(ChunkProcessor::caseVariantCanonicalIds({{1, "\u00C9t\u00E9"}, {2, "\u00E9t\u00E9"}}),
              (ChunkProcessor::CaseVariantMap{{1, 2}, {2, 2}}));

    Tokens tokens{{1, 5, 0.1f, 1}, {2, 3, 0.2f, 2}, {3, 4, 0.3f, 3}, {4, 8, 0.4f, 4}};
    const Tokens fixed = ChunkProcessor::enforceMonotonicTimestamps(tokens);
    EXPECT_EQ(fixed, (Tokens{{1, 5, 0.1f, 1}, {2, 5, 0.2f, 2}, {3, 5, 0.3f, 3}, {4, 8, 0.4f, 4}}));
}

TEST(ChunkMergingTests, CaseVariantRepeatsCollapseAtSeamsOnly) {
    const ChunkProcessor::Vocabulary words{{1, "\u2581The"}, {2, "\u2581the"}, {3, "\u2581the."}, {4, "\u2581Apple"},
                                           {5, "\u2581apple"}, {6, "\u25813"}, {7, "\u2581US"}, {8, "\u2581us"},
                                           {9, "\u2581Hel"}, {10, "lo"}, {11, "\u2581hello"}, {12, "\u2581Will"},
                                           {13, "\u2581will"}};
    struct Case {
        const char* name;
        Tokens tokens;
        std::vector<int64_t> kept;
    };
    const Case cases[]{
        {"capital first", {{1, 10, 0.9f, 1}, {2, 13, 0.9f, 1}}, {2}},
        {"capital second", {{2, 10, 0.9f, 1}, {1, 13, 0.9f, 1}}, {2}},
        {"sentence end", {{3, 10, 0.9f, 1}, {1, 13, 0.9f, 1}}, {3, 1}},
        {"too far apart", {{4, 10, 0.9f, 1}, {5, 50, 0.9f, 1}}, {4, 5}},
        {"not letters", {{6, 10, 0.9f, 1}, {6, 11, 0.9f, 1}}, {6, 6}},
        {"acronym", {{7, 10, 0.9f, 1}, {8, 11, 0.9f, 1}}, {8}},
        {"whole word goes", {{9, 10, 0.9f, 1}, {10, 11, 0.9f, 1}, {11, 30, 0.9f, 1}}, {11}},
        {"one token", {{1, 10, 0.9f, 1}}, {1}},
    };
    for (const Case& c : cases) EXPECT_EQ(idsOf(processor.collapseSeamWordDuplicates(c.tokens, words)), c.kept) << c.name;
    EXPECT_EQ(idsOf(processor.collapseSeamWordDuplicates({{1, 10, 0.9f, 1}, {2, 11, 0.9f, 1}}, {})),
              (std::vector<int64_t>{1, 2}));

    // With the chunks' overlap known, a real "Will will" away from it survives; one at the seam does not.
    const Tokens speech{{12, 100, 0.9f, 1}, {13, 102, 0.9f, 1}, {12, 400, 0.9f, 1}, {13, 402, 0.9f, 1}};
    EXPECT_EQ(idsOf(processor.collapseSeamWordDuplicates(speech, words, {{380, 405}})),
              (std::vector<int64_t>{12, 13, 13}));
    EXPECT_EQ(idsOf(processor.collapseSeamWordDuplicates(speech, words, {})), (std::vector<int64_t>{12, 13, 12, 13}));
}
