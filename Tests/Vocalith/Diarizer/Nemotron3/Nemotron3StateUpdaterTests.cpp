#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StateUpdater.hpp"

namespace vocalith {
namespace {

constexpr std::int64_t S = Nemotron3Config::numSpeakers;
constexpr std::int64_t D = Nemotron3Config::preEncoderDims;
constexpr std::int64_t U = Nemotron3Config::upsampleFactor;

const std::vector<float> kSilence(D, -1.0f);

// Speaker (frame / 50) % 3 speaks in each 50-frame stretch; the others stay quiet.
float scriptedProbability(std::int64_t frame, std::int64_t speaker) {
    return speaker == (frame / 50) % 3 ? 0.9f : 0.05f;
}

// Model outputs shaped as the updater expects for the current state: embeddings carry their absolute frame
// number and every prediction row follows the script for that frame.
struct Run {
    std::vector<float> embeddings, predictions, highRes;
};

Run modelRun(const Nemotron3StreamingState& state, std::int64_t firstFrame, std::int64_t chunkFrames) {
    Run run;
    const std::int64_t rows = state.spkcacheLength + state.fifoLength + chunkFrames;
    for (std::int64_t r = 0; r < rows; ++r) {
        // Buffered rows are judged by the frame their embedding carries; silence slots by nobody.
        const std::int64_t C = state.spkcacheLength, F = state.fifoLength;
        const float carried = r < C ? state.spkcache[static_cast<std::size_t>(r * D)]
                              : r < C + F ? state.fifo[static_cast<std::size_t>((r - C) * D)]
                                          : static_cast<float>(firstFrame + r - C - F);
        for (std::int64_t s = 0; s < S; ++s) {
            run.predictions.push_back(carried < 0 ? 0.0f : scriptedProbability(static_cast<std::int64_t>(carried), s));
        }
        for (std::int64_t u = 0; u < U; ++u) {
            for (std::int64_t s = 0; s < S; ++s) run.highRes.push_back(static_cast<float>(r * U + u));
        }
    }
    for (std::int64_t r = 0; r < chunkFrames; ++r) run.embeddings.insert(run.embeddings.end(), D, static_cast<float>(firstFrame + r));
    return run;
}

TEST(Nemotron3StateUpdater, FifoAndCacheFollowTheWorkedNumbers) {
    struct Step {
        int chunks;
        std::int64_t fifoLength, spkcacheLength;
        bool compressed;
    };
    struct Case {
        Nemotron3Config config;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {Nemotron3Config::offline(), {{1, 40, 264, true}, {1, 40, 264, true}}},
        {Nemotron3Config::low(), {{29, 261, 0, false}, {1, 48, 222, false}, {24, 264, 222, false}, {1, 51, 264, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.modelFileName);
        const Nemotron3StateUpdater updater(c.config, kSilence);
        Nemotron3StreamingState state(c.config);
        std::int64_t frame = 0;
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.chunks; ++i) {
                const auto run = modelRun(state, frame, c.config.chunkEncFrames());
                const auto result = updater.update(state, run.embeddings, c.config.chunkEncFrames(), run.predictions,
                                                   run.highRes, 0, c.config.chunkRightContext);
                ASSERT_EQ(result.frameCount, U * c.config.chunkLen);
                ASSERT_EQ(result.probabilities.size(), static_cast<std::size_t>(result.frameCount * S));
                frame += c.config.chunkLen;
            }
            EXPECT_EQ(state.fifoLength, step.fifoLength);
            EXPECT_EQ(state.spkcacheLength, step.spkcacheLength);
            EXPECT_EQ(state.spkcacheCompressed, step.compressed);
            EXPECT_EQ(state.fifo.size(), static_cast<std::size_t>(c.config.fifoLen * D));
            // The FIFO holds the newest frames, oldest first, zeros after.
            EXPECT_EQ(state.fifo[0], static_cast<float>(frame - state.fifoLength));
            EXPECT_EQ(state.fifo[static_cast<std::size_t>((state.fifoLength - 1) * D)], static_cast<float>(frame - 1));
            if (state.fifoLength < c.config.fifoLen) {
                EXPECT_EQ(state.fifo[static_cast<std::size_t>(state.fifoLength * D)], 0.0f);
            }
        }
        // After a compression each speaker has one silence slot with zero probabilities, and the three
        // speakers that spoke are the only ones with frames.
        int silenceSlots = 0;
        std::vector<int> framesPerSpeaker(S, 0);
        for (std::int64_t slot = 0; slot < state.spkcacheLength; ++slot) {
            const float* preds = &state.spkcachePreds[static_cast<std::size_t>(slot * S)];
            if (state.spkcache[static_cast<std::size_t>(slot * D)] == -1.0f) {
                ++silenceSlots;
                for (std::int64_t s = 0; s < S; ++s) EXPECT_EQ(preds[s], 0.0f);
                continue;
            }
            const auto speaker = static_cast<std::size_t>(std::max_element(preds, preds + S) - preds);
            ++framesPerSpeaker[speaker];
            EXPECT_EQ(preds[speaker], scriptedProbability(static_cast<std::int64_t>(state.spkcache[static_cast<std::size_t>(slot * D)]), static_cast<std::int64_t>(speaker)));
        }
        EXPECT_EQ(silenceSlots, S);
        for (std::size_t s = 3; s < S; ++s) EXPECT_EQ(framesPerSpeaker[s], 0);
    }
}

TEST(Nemotron3StateUpdater, ResultAndFifoTakeTheChunkRowsAfterTheLeftContext) {
    auto config = Nemotron3Config::fast();
    config.chunkLeftContext = 2;  // 2 + 9 + 4 = 15 encoder frames
    const Nemotron3StateUpdater updater(config, kSilence);
    Nemotron3StreamingState state(config);
    state.fifoLength = 3;
    state.spkcacheLength = 5;
    const auto run = modelRun(state, 100, config.chunkEncFrames());
    // Only 10 frames are valid: V = 10 - 2 = 8.
    const auto result = updater.update(state, run.embeddings, 10, run.predictions, run.highRes, 2, 4);
    ASSERT_EQ(result.frameCount, 8 * U);
    EXPECT_EQ(result.probabilities.front(), static_cast<float>((5 + 3 + 2) * U));
    EXPECT_EQ(result.probabilities.back(), static_cast<float>((5 + 3 + 2 + 8) * U - 1));
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.fifo[static_cast<std::size_t>(3 * D)], 102.0f);

    // A chunk with no valid frame moves the whole FIFO into the cache.
    const auto empty = modelRun(state, 200, config.chunkEncFrames());
    const auto none = updater.update(state, empty.embeddings, 2, empty.predictions, empty.highRes, 2, 4);
    EXPECT_EQ(none.frameCount, 0);
    EXPECT_TRUE(none.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 16);
    EXPECT_EQ(state.spkcache[static_cast<std::size_t>(5 * D + 3 * D)], 102.0f);
}

TEST(Nemotron3StateUpdater, CompressionKeepsBoostedFramesSpeakerBySpeaker) {
    // A 16-slot cache: quota 1, so the weak boost picks one frame per speaker and the strong boost none.
    const Nemotron3Config config(4, 0, 0, 4, 16, 4, "tiny.mlmodelc", false);
    const Nemotron3StateUpdater updater(config, kSilence);
    const std::int64_t n = 20;
    std::vector<float> embs, preds;
    for (std::int64_t t = 0; t < n; ++t) {
        embs.insert(embs.end(), D, static_cast<float>(t));
        for (std::int64_t s = 0; s < S; ++s) preds.push_back((s == 0 && t < 10) || (s == 1 && t >= 10) ? 0.9f : 0.0f);
    }
    const auto cache = updater.compressSpkcache(embs, preds, n);
    // Speaker 1's frames 16-19 carry the recency bonus, frame 16 and speaker 0's frame 0 the boost; the
    // remaining ties go to the lower flat index (speaker 0's earliest frames).
    const std::vector<float> expected = {0, 1, 2, 3, -1, 16, 17, 18, 19, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_EQ(cache.embeddings.size(), static_cast<std::size_t>(16 * D));
    for (std::size_t slot = 0; slot < expected.size(); ++slot) {
        EXPECT_EQ(cache.embeddings[slot * D], expected[slot]) << slot;
        EXPECT_EQ(cache.embeddings[slot * D + D - 1], expected[slot]) << slot;
        EXPECT_EQ(cache.predictions[slot * S + (slot < 5 ? 0 : 1)], expected[slot] < 0 ? 0.0f : 0.9f) << slot;
    }

    // A bonus that is not positive gives the newest frames nothing, so it never pushes them out: speaker
    // 1's clearer frames 16-19 keep their slots.
    std::vector<float> clearer(preds);
    for (std::int64_t t = 16; t < n; ++t) clearer[static_cast<std::size_t>(t * S + 1)] = 0.95f;
    Nemotron3Config penalising = config;
    penalising.scoresBoostLatest = -10.0f;
    Nemotron3Config none = config;
    none.scoresBoostLatest = 0.0f;
    const auto withPenalty = Nemotron3StateUpdater(penalising, kSilence).compressSpkcache(embs, clearer, n);
    const auto withNone = Nemotron3StateUpdater(none, kSilence).compressSpkcache(embs, clearer, n);
    EXPECT_EQ(withPenalty.embeddings, withNone.embeddings);
    EXPECT_EQ(withPenalty.embeddings[6 * D], 17.0f);

    // NaN probabilities never win a slot, and the ranking stays well defined.
    std::vector<float> broken(preds);
    for (std::int64_t t = 0; t < 10; ++t) broken[static_cast<std::size_t>(t * S)] = std::nanf("");
    const auto guarded = updater.compressSpkcache(embs, broken, n);
    for (std::size_t slot = 0; slot < 16; ++slot) {
        const float frame = guarded.embeddings[slot * D];
        EXPECT_TRUE(frame < 0 || frame >= 10) << slot;
    }
}

TEST(Nemotron3StateUpdater, ShortOutputsAreRejectedAndLeaveTheStateAlone) {
    const auto config = Nemotron3Config::fast();
    Nemotron3StreamingState state(config);
    const Nemotron3StateUpdater updater(config, kSilence);
    const auto run = modelRun(state, 0, config.chunkEncFrames());
    updater.update(state, run.embeddings, 13, run.predictions, run.highRes, 0, 4);
    const auto before = state.fifo;
    // Exactly the rows the next chunk needs (9 buffered, 9 valid), so one value less is too short.
    const auto next = modelRun(state, 9, 9);

    const auto expectFailure = [&](std::vector<float> embeddings, std::vector<float> predictions,
                                   std::vector<float> highRes, Nemotron3Error::Kind kind, const Nemotron3StateUpdater& u) {
        try {
            u.update(state, embeddings, 13, predictions, highRes, 0, 4);
            ADD_FAILURE() << "no error";
        } catch (const Nemotron3Error& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
        EXPECT_EQ(state.fifoLength, 9);
        EXPECT_EQ(state.fifo, before);
    };
    const auto cut = [](std::vector<float> values) {
        values.pop_back();
        return values;
    };
    expectFailure(cut(next.embeddings), next.predictions, next.highRes, Nemotron3Error::Kind::inferenceFailed, updater);
    expectFailure(next.embeddings, cut(next.predictions), next.highRes, Nemotron3Error::Kind::inferenceFailed, updater);
    expectFailure(next.embeddings, next.predictions, cut(next.highRes), Nemotron3Error::Kind::inferenceFailed, updater);
    expectFailure(next.embeddings, next.predictions, next.highRes, Nemotron3Error::Kind::invalidState,
                  Nemotron3StateUpdater(config, std::vector<float>(3, 0.0f)));
}

}  // namespace
}  // namespace vocalith
