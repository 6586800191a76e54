/*
 * Tests for CoherePipeline's greedy decoding with an external cache. A scripted fake decoder from
 * FakeCohereModels makes each step's top choice and records the ids, positions, masks and caches
 * it was fed. The tests cover feeding the prompt, stopping at end token 3, the token limit set by
 * 108 cache positions, cross and self attention masks, the repetition penalty, no-repeat n-gram
 * bans, float16 logits, and the errors for missing decoder outputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FakeCohereModels.hpp"
#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

namespace vocalith {
namespace {

namespace ml = platform::ml;
using test::CohereScript;
using Language = CohereAsrConfig::Language;

std::vector<int64_t> decode(const std::shared_ptr<CohereScript>& s, int64_t maxNewTokens, float penalty = 1.0f,
                            int64_t ngram = 0, int64_t valid = 438, Language language = Language::english) {
    const auto decoder = test::cohereDecoder(s);
    const ml::MultiArray hidden({1, s->encoderSeqLen, 4}, ml::DataType::float32);
    return CoherePipeline::decodeCacheExternal(hidden, valid, language, maxNewTokens, penalty, ngram, *decoder, s->staticMask);
}

TEST(CohereDecodingTest, FeedsThePromptThenItsChoicesUntilTheEndToken) {
    auto s = std::make_shared<CohereScript>();
    s->choices = {20, 21, 22, 3, 23};
    // The end token chosen during the prompt steps changes nothing; the one at step 12 ends decoding.
    EXPECT_EQ(decode(s, 50, 1.0f, 0, 438, Language::german), (std::vector<int64_t>{20, 21, 22}));
    // The German prompt differs from the English one only at positions 4 and 5.
    EXPECT_EQ(s->inputIds, (std::vector<int64_t>{13764, 7, 4, 16, 76, 76, 5, 9, 11, 13, 20, 21, 22}));
    // Positions count from 0, one per call, so 13 calls end at position 12.
    EXPECT_EQ(s->positionIds.back(), 12);
    EXPECT_EQ(std::count(s->cacheFedBack.begin(), s->cacheFedBack.end(), true), 13) << "the returned caches go back in";
}

TEST(CohereDecodingTest, GeneratesAtMostTheAskedNumberOfTokens) {
    struct Case {
        int64_t maxNewTokens;
        std::size_t tokens, steps;
    };
    // Never more than maxNewTokens; 108 cache positions leave room for 99.
    const std::vector<Case> cases{{0, 0, 0}, {-3, 0, 0}, {1, 1, 10}, {5, 5, 14}, {99, 99, 108}, {200, 99, 108}};
    for (const Case& c : cases) {
        auto s = std::make_shared<CohereScript>();
        s->choices.assign(150, 30);
        EXPECT_EQ(decode(s, c.maxNewTokens).size(), c.tokens) << c.maxNewTokens;
        EXPECT_EQ(s->inputIds.size(), c.steps) << c.maxNewTokens;
    }
    auto s = std::make_shared<CohereScript>();
    s->choices = {3};
    // When the end token is the first choice, the result is empty.
    EXPECT_TRUE(decode(s, 10).empty()) << "a first choice of the end token";
}

TEST(CohereDecodingTest, MasksAcrossTheEncoderAndThePositionsSoFar) {
    struct Case {
        ml::DataType type;
        bool staticMask;
    };
    // The masks take the cache's data type, and each case pairs one type with a static or dynamic
    // self mask.
    for (const Case c : {Case{ml::DataType::float16, true}, Case{ml::DataType::float32, false},
                         Case{ml::DataType::float64, true}}) {
        auto s = std::make_shared<CohereScript>();
        s->cacheType = c.type;
        s->staticMask = c.staticMask;
        s->choices = {20};
        // valid = 30 leaves encoder frames 0 to 29 at 0 and sets frames 30 to 437 to -10000.
        decode(s, 5, 1.0f, 0, 30);
        const std::vector<float> cross = s->crossMasks[0].toFloats();
        ASSERT_EQ(cross.size(), 438u);
        EXPECT_EQ(s->crossMasks[0].dataType(), c.type);
        EXPECT_EQ(cross[29], 0.0f);
        EXPECT_EQ(cross[30], -10000.0f);
        EXPECT_EQ(cross[437], -10000.0f);
        const std::vector<float> first = s->selfMasks[0].toFloats();
        const std::vector<float> fifth = s->selfMasks[4].toFloats();
        // A static self mask always spans all 108 positions, with 0 up to the current step and
        // -10000 after it; the fifth step opens 5. A dynamic mask is only as long as the positions
        // so far and is all zeros.
        if (c.staticMask) {
            ASSERT_EQ(first.size(), 108u);
            EXPECT_EQ(first[0], 0.0f);
            EXPECT_EQ(first[1], -10000.0f);
            EXPECT_EQ(std::count(fifth.begin(), fifth.end(), 0.0f), 5);
            EXPECT_EQ(fifth[107], -10000.0f);
        } else {
            EXPECT_EQ(first, std::vector<float>(1, 0.0f));
            EXPECT_EQ(fifth, std::vector<float>(5, 0.0f));
        }
    }
    // A valid count at or above the length opens every frame, and a negative one opens none.
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(438, 438, ml::DataType::float16).toFloats(), std::vector<float>(438, 0.0f));
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(438, 900, ml::DataType::float32).toFloats(), std::vector<float>(438, 0.0f));
    EXPECT_EQ(CoherePipeline::buildCrossAttentionMask(4, -2, ml::DataType::float32).toFloats(),
              std::vector<float>(4, -10000.0f));
    // At position 107, the last of 108, the static mask is fully open.
    EXPECT_EQ(CoherePipeline::buildSelfAttentionMask(107, true, ml::DataType::float16).toFloats(), std::vector<float>(108, 0.0f));
}

TEST(CohereDecodingTest, RepetitionPenaltyTable) {
    struct Case {
        std::vector<float> scores;
        std::vector<int64_t> history;
        float penalty;
        std::vector<float> expected;
    };
    // A positive score is divided by the penalty and a negative one multiplied: with 2.0, 4
    // becomes 2 and -4 becomes -8. Zero stays 0 even for penalty 0.5, and penalty 1 or an empty
    // history changes nothing.
    const std::vector<Case> cases{
        {{4, -4, 1}, {0, 1}, 1.0f, {4, -4, 1}},
        {{4, -4, 1}, {}, 2.0f, {4, -4, 1}},
        // Each id once, however often the history repeats it; ids outside the list are ignored.
        {{4, -4, 1}, {0, 1, 0, 0, 7, -1}, 2.0f, {2, -8, 1}},
        {{0, 3}, {0}, 0.5f, {0, 3}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores = c.scores;
        CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
        EXPECT_EQ(scores, c.expected);
    }
}

TEST(CohereDecodingTest, NoRepeatNgramTable) {
    struct Case {
        std::vector<int64_t> history;
        int64_t n;
        std::vector<int64_t> banned;
    };
    // The last n-1 history tokens are matched against earlier n-grams, and each token that
    // followed a match gets -1e9. For 5 6 7 5 6 with n=3, "5 6" was followed by 7. n=1 bans every
    // id seen, while n ≤ 0 or a history shorter than n bans nothing.
    const std::vector<Case> cases{
        {{5, 6, 7, 5, 6}, 3, {7}},
        {{5, 6}, 3, {}},
        {{5, 6, 7, 5, 6}, 0, {}},
        {{5, 6, 7, 5, 6}, -2, {}},
        {{5, 6, 7, 5, 6}, 1, {5, 6, 7}},
        {{1, 2, 1, 3, 1}, 2, {2, 3}},
        {{2, 2, 2}, 2, {2}},
        {{5, 6, 99}, 1, {5, 6}},  // an id past the score list is no ban
        {{}, 1, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> scores(10, 1.0f);
        CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
        std::vector<int64_t> banned;
        for (std::size_t id = 0; id < scores.size(); ++id) {
            // Banned ids are found by the exact score -1e9.
            if (scores[id] == -1e9f) banned.push_back(static_cast<int64_t>(id));
        }
        EXPECT_EQ(banned, c.banned) << c.n;
    }
}

TEST(CohereDecodingTest, PenaltiesSteerTheChoiceAndEqualScoresGoToTheLowerId) {
    // The decoder would repeat 30; banning the bigram "30 30" makes its runner-up 40 win the next step.
    auto s = std::make_shared<CohereScript>();
    // The history holds the tokens fed before the current step, so the ban and the penalty act one step later.
    s->choices = {30, 30, 30, 30};
    EXPECT_EQ(decode(s, 4, 1.0f, 2), (std::vector<int64_t>{30, 30, 30, 40}));
    s = std::make_shared<CohereScript>();
    s->choices = {30, 30, 30};
    EXPECT_EQ(decode(s, 3, 4.0f), (std::vector<int64_t>{30, 30, 40})) << "2.0 / 4 falls below 1.0";

    // On ties the lowest index wins: 5 appears at indices 1 and 3, so the result is 1.
    EXPECT_EQ(LogitsArgmax::argmax(std::vector<float>{0, 5, 1, 5}), 1);
    ml::MultiArray half({4}, ml::DataType::float16);
    half.setValue(2, -0.5);
    // float16 logits are widened to float32 with each value kept at its index.
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(half), (std::vector<float>{0, 0, -0.5f, 0}));
}

TEST(CohereDecodingTest, ReportsMissingOutputs) {
    // Returns the decoding error's description, or "decoded" when none is thrown.
    const auto failure = [](const std::string& missing) {
        auto s = std::make_shared<CohereScript>();
        s->choices = {20, 21};
        s->missing = missing;
        try {
            decode(s, 5);
        } catch (const CohereAsrError& error) {
            return error.description();
        }
        return std::string("decoded");
    };
    EXPECT_EQ(failure("logits"), "Decoding failed: Decoder output missing 'logits'");
    // Cache outputs are named k_cache_N_out and v_cache_N_out, and a missing one is reported by
    // its layer N.
    EXPECT_EQ(failure("k_cache_0_out"), "Decoding failed: Missing updated cache for layer 0");
    EXPECT_EQ(failure("v_cache_5_out"), "Decoding failed: Missing updated cache for layer 5");

    // Hidden states without a value cannot be attended to, whatever sequence length they claim.
    auto s = std::make_shared<CohereScript>();
    const ml::MultiArray empty({1, int64_t{1} << 40, 0}, ml::DataType::float32);
    try {
        CoherePipeline::decodeCacheExternal(empty, 438, Language::english, 5, 1.0f, 0, *test::cohereDecoder(s), true);
        ADD_FAILURE() << "decoded";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.description(), "Decoding failed: Encoder hidden states of shape [1, 1099511627776, 0] hold no frame");
    }
    EXPECT_TRUE(s->inputIds.empty());
}

}  // namespace
}  // namespace vocalith
