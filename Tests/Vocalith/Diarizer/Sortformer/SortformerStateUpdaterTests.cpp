#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"

namespace vocalith {
namespace {

constexpr std::int64_t N = 4, D = 512;

// Frame `id` of a stream: every embedding value is the id, so a cache slot tells which frame it holds.
// Speakers 0-2 take turns of ten frames at 0.9, every 13th frame is silence, speaker 3 never speaks.
std::vector<float> framePreds(std::int64_t id) {
    if (id % 13 == 12) return {0.01f, 0.02f, 0.03f, 0.04f};
    std::vector<float> p(N, 0.05f);
    p[static_cast<std::size_t>((id / 10) % 3)] = 0.9f;
    return p;
}

struct Run {
    std::vector<float> chunk, preds;
};

// What the model would return for a chunk of frames [first - L, first + K + R) on this state: the
// state's own frames keep the probabilities they were stored with (the cache's come from the FIFO's
// rows, which is where every cached frame was last seen).
Run modelRun(const SortformerStreamingState& state, std::int64_t first, std::int64_t L, std::int64_t K, std::int64_t R) {
    Run run;
    const auto addFrame = [&](const std::vector<float>& p) { run.preds.insert(run.preds.end(), p.begin(), p.end()); };
    for (std::int64_t i = 0; i < state.spkcacheLength; ++i) {
        addFrame(framePreds(static_cast<std::int64_t>(state.spkcache[static_cast<std::size_t>(i * D)])));
    }
    for (std::int64_t i = 0; i < state.fifoLength; ++i) {
        addFrame(framePreds(static_cast<std::int64_t>(state.fifo[static_cast<std::size_t>(i * D)])));
    }
    for (std::int64_t id = first - L; id < first + K + R; ++id) {
        run.chunk.insert(run.chunk.end(), D, static_cast<float>(id));
        addFrame(framePreds(id));
    }
    return run;
}

TEST(SortformerStateUpdaterTest, FirstChunkConfirmsCoreAndFillsFifo) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    SortformerStreamingState state(updater.config);
    const auto run = modelRun(state, 0, 0, 6, 7);
    ASSERT_EQ(run.preds.size(), 52u);
    const auto result = updater.streamingUpdate(state, run.chunk, run.preds, 0, 7);
    EXPECT_EQ(result.confirmed.size(), 24u);
    EXPECT_EQ(result.tentative.size(), 28u);
    EXPECT_EQ(result.confirmed, std::vector<float>(run.preds.begin(), run.preds.begin() + 24));
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(state.fifo.size(), 6u * D);
    EXPECT_EQ(state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
}

TEST(SortformerStateUpdaterTest, ShortOutputsThrowAndLeaveTheStateAlone) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    SortformerStreamingState state(updater.config);
    const auto first = modelRun(state, 0, 0, 6, 7);
    updater.streamingUpdate(state, first.chunk, first.preds, 0, 7);
    const auto before = state;
    const auto run = modelRun(state, 6, 1, 6, 7);  // 6 FIFO frames + 14 chunk frames
    struct Case {
        std::vector<float> chunk;
        std::size_t predCount;
        SortformerError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases{
        {run.chunk, 20, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for FIFO in streaming update: 24 > 20"},
        {run.chunk, 70, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for tentative predictions in streaming update: 80 > 70"},
        {run.chunk, 40, SortformerError::Kind::insufficientPredsLength,
         "Not enough predictions for chunk in streaming update: 52 > 40"},
        // Fewer embedding frames than the two contexts: no core at all.
        {std::vector<float>(run.chunk.begin(), run.chunk.begin() + 5 * D), 80, SortformerError::Kind::insufficientChunkLength,
         "Not enough chunk embeddings for streaming update: 4096 > 2560"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            updater.streamingUpdate(state, c.chunk, std::vector<float>(run.preds.begin(), run.preds.begin() + static_cast<std::ptrdiff_t>(c.predCount)), 1, 7);
            FAIL() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), c.message);
        }
        EXPECT_EQ(state.fifo, before.fifo);
        EXPECT_EQ(state.fifoPreds, before.fifoPreds);
        EXPECT_EQ(state.fifoLength, before.fifoLength);
    }
}

TEST(SortformerStateUpdaterTest, SpillSizes) {
    struct Case {
        std::int64_t fifoLen, period, fifoBefore, core, spilled;
    };
    for (const auto& c : {Case{40, 31, 35, 6, 31}, Case{10, 5, 14, 6, 10}, Case{10, 31, 6, 6, 12}}) {
        SCOPED_TRACE(c.fifoLen * 100 + c.period);
        SortformerConfig config;
        config.fifoLen = c.fifoLen;
        config.spkcacheUpdatePeriod = c.period;
        const SortformerStateUpdater updater(config);
        SortformerStreamingState state(config);
        state.fifoLength = c.fifoBefore;
        state.fifo.assign(static_cast<std::size_t>(c.fifoBefore * D), 1.0f);
        state.fifoPreds = std::vector<float>(static_cast<std::size_t>(c.fifoBefore * N), 0.9f);
        const auto run = modelRun(state, 100, 0, c.core, 0);
        updater.streamingUpdate(state, run.chunk, run.preds, 0, 0);
        EXPECT_EQ(state.spkcacheLength, c.spilled);
        EXPECT_EQ(state.fifoLength, c.fifoBefore + c.core - c.spilled);
        EXPECT_EQ(state.spkcache.size(), static_cast<std::size_t>(c.spilled * D));
        EXPECT_FALSE(state.spkcachePreds);  // not compressed yet
    }
}

TEST(SortformerStateUpdaterTest, SilenceProfileCountsFramesBelowThreshold) {
    SortformerConfig config;
    config.fifoLen = 0;
    config.spkcacheUpdatePeriod = 2;
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> chunk(2 * D, 4.0f);
    std::fill(chunk.begin() + D, chunk.end(), 8.0f);
    // Frame 0 sums to exactly 0.2 (not silence), frame 1 to 0.19 (silence).
    const std::vector<float> preds{0.05f, 0.05f, 0.05f, 0.05f, 0.1f, 0.09f, 0.0f, 0.0f};
    ASSERT_EQ(0.05f + 0.05f + 0.05f + 0.05f, 0.2f);
    updater.streamingUpdate(state, chunk, preds, 0, 0);
    EXPECT_EQ(state.silenceFrameCount, 1);
    EXPECT_EQ(state.meanSilenceEmbedding[0], 8.0f);
}

// The default preset streamed six frames a chunk: the spills and the compression of the worked example.
TEST(SortformerStateUpdaterTest, StreamingSpillsAndCompressesTheCache) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    SortformerStreamingState state(updater.config);
    std::vector<std::int64_t> spillChunks;  // 1-based chunk numbers
    for (std::int64_t c = 0; spillChunks.size() < 7; ++c) {
        ASSERT_LT(c, 100);
        const std::int64_t L = c == 0 ? 0 : 1;
        const auto run = modelRun(state, 6 * c, L, 6, 7);
        const std::int64_t cacheBefore = state.spkcacheLength;
        updater.streamingUpdate(state, run.chunk, run.preds, L, 7);
        if (state.spkcacheLength == cacheBefore) continue;
        spillChunks.push_back(c + 1);
        if (spillChunks.size() == 1) {
            EXPECT_EQ(state.spkcacheLength, 31);
            EXPECT_EQ(state.fifoLength, 11);
        }
    }
    EXPECT_EQ(spillChunks.front(), 7);
    for (std::size_t i = 1; i < spillChunks.size(); ++i) {
        EXPECT_TRUE(spillChunks[i] - spillChunks[i - 1] == 5 || spillChunks[i] - spillChunks[i - 1] == 6);
    }
    // Six spills of 31 frames fill 186; the seventh reaches 217 and is compressed to 188.
    EXPECT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds);
    ASSERT_EQ(state.spkcache.size(), 188u * D);
    ASSERT_EQ(state.spkcachePreds->size(), 188u * N);
    EXPECT_GT(state.silenceFrameCount, 0);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], state.meanSilenceEmbedding[D - 1]);

    // Speaker blocks: each speaker's frames (in time order, all its own), then three silence slots.
    const auto& preds = *state.spkcachePreds;
    const auto isSilenceSlot = [&](std::int64_t slot) {
        for (std::int64_t s = 0; s < N; ++s) {
            if (preds[static_cast<std::size_t>(slot * N + s)] != 0.0f) return false;
        }
        return state.spkcache[static_cast<std::size_t>(slot * D)] == state.meanSilenceEmbedding[0];
    };
    std::int64_t slot = 0;
    std::int64_t silenceSlots = 0;
    for (std::int64_t speaker = 0; speaker < N; ++speaker) {
        float lastId = -1;
        while (slot < 188 && !isSilenceSlot(slot)) {
            const float id = state.spkcache[static_cast<std::size_t>(slot * D)];
            EXPECT_GT(id, lastId);
            EXPECT_EQ(framePreds(static_cast<std::int64_t>(id))[static_cast<std::size_t>(speaker)], 0.9f);
            lastId = id;
            ++slot;
        }
        for (int i = 0; i < 3; ++i, ++slot, ++silenceSlots) EXPECT_TRUE(isSilenceSlot(slot)) << speaker << " " << slot;
    }
    EXPECT_EQ(silenceSlots, 12);
    // Speaker 3 never spoke: its block is its silence slots; what is left over trails as silence too.
    while (slot < 188) EXPECT_TRUE(isSilenceSlot(slot++));
}

TEST(SortformerStateUpdaterTest, HighContextFirstChunkCompressesAtOnce) {
    const SortformerStateUpdater updater(SortformerConfig::highContextV2_1());
    SortformerStreamingState state(updater.config);
    const auto run = modelRun(state, 0, 0, 340, 40);
    updater.streamingUpdate(state, run.chunk, run.preds, 0, 40);
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * N);
}

TEST(SortformerStateUpdaterTest, Sigmoid) {
    EXPECT_EQ(SortformerStateUpdater::applySigmoid({0.0f}), std::vector<float>{0.5f});
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

}  // namespace
}  // namespace vocalith
