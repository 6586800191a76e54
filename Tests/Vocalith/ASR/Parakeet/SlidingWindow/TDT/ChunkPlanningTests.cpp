#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

using namespace vocalith;

namespace {

using Plan = std::vector<ChunkProcessor::ChunkStartDecision>;

ChunkProcessor over(std::vector<float> samples) {
    const auto count = static_cast<int64_t>(samples.size());
    return ChunkProcessor::forRecording(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), count);
}

std::vector<int64_t> startsOf(const Plan& plan) {
    std::vector<int64_t> starts;
    for (const auto& decision : plan) starts.push_back(decision.start);
    return starts;
}

// A steady loud signal with quiet stretches [from, to).
std::vector<float> loudWithPauses(int64_t samples, const std::vector<std::pair<int64_t, int64_t>>& pauses) {
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.5f);
    for (const auto& [from, to] : pauses) std::fill(audio.begin() + from, audio.begin() + to, 0.0f);
    return audio;
}

}  // namespace

TEST(ChunkPlanningTests, LayoutFollowsMelContextAndModelVersion) {
    ChunkProcessor processor = over(std::vector<float>(10, 0.0f));
    EXPECT_EQ(processor.chunkLayout(true, AsrModelVersion::v2), (ChunkProcessor::ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(processor.chunkLayout(false, AsrModelVersion::v3), (ChunkProcessor::ChunkLayout{239360, 207360, 0, 0}));

    processor.noMelWarmupPrefixFrames = 7;
    struct Case { bool mel; std::optional<AsrModelVersion> version; int64_t warmup; };
    const Case cases[]{{false, AsrModelVersion::v3, 8960},    {false, AsrModelVersion::corvane2, 8960},
                       {true, AsrModelVersion::v3, 0},        {false, std::nullopt, 0},
                       {false, AsrModelVersion::v2, 0},       {false, AsrModelVersion::tdtCtc110m, 0},
                       {false, AsrModelVersion::tdtJa, 0}};
    for (const Case& c : cases) EXPECT_EQ(processor.chunkLayout(c.mel, c.version).warmupPrefixSamples, c.warmup);

    // The overlap is at most half a chunk and whole frames; a useless overlap is read as none.
    processor.overlapSeconds = 100;
    EXPECT_EQ(processor.strideSamples(239360), 120320);
    processor.overlapSeconds = std::nan("");
    EXPECT_EQ(processor.strideSamples(239360), 239360);
    EXPECT_EQ(processor.strideSamples(100), 1280);
}

TEST(ChunkPlanningTests, PlansOfTheRegularGridAndOfSilence) {
    EXPECT_EQ(startsOf(over(std::vector<float>(207360, 0.1f)).regularChunkStarts(207360)), (std::vector<int64_t>{0}));
    EXPECT_EQ(startsOf(over(std::vector<float>(207360, 0.1f)).silenceAlignedChunkStarts(239360, 207360, true)),
              (std::vector<int64_t>{0}));

    const ChunkProcessor loud = over(std::vector<float>(600000, 0.1f));
    EXPECT_EQ(startsOf(loud.regularChunkStarts(207360)), (std::vector<int64_t>{0, 207360, 414720}));
    EXPECT_EQ(loud.silenceAlignedChunkStarts(239360, 207360, false).size(), 3u);

    // Digital silence: every boundary takes the earliest candidate of its wide range.
    const ChunkProcessor silent = over(std::vector<float>(1000000, 0.0f));
    const Plan plan = silent.silenceAlignedChunkStarts(239360, 207360, false);
    EXPECT_EQ(startsOf(plan), (std::vector<int64_t>{0, 143360, 350720, 558080, 765440}));
    for (const auto& decision : plan) EXPECT_FALSE(decision.useWarmupPrefix);
}

TEST(ChunkPlanningTests, StartsMoveIntoNearbyPauses) {
    // Two equally quiet pauses 40 and 20 frames before the nominal boundary (frame 162): the earlier wins.
    const int64_t early = 122 * 1280;
    const int64_t late = 142 * 1280;
    const ChunkProcessor processor =
        over(loudWithPauses(400000, {{early - 1280, early + 1280}, {late - 1280, late + 1280}}));
    const Plan plan = processor.silenceAlignedChunkStarts(239360, 207360, false);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[1], (ChunkProcessor::ChunkStartDecision{early, false}));

    // Sound follows the pause, but the fallback and the new chunk's end are both loud: the regular start
    // is kept rather than a warm-up prefix taken.
    const Plan warm = processor.silenceAlignedChunkStarts(239360, 207360, true);
    EXPECT_EQ(warm[1], (ChunkProcessor::ChunkStartDecision{207360, false}));

    // A pause too far away (70 frames) is not found; a slightly quieter frame close by is.
    std::vector<float> audio = loudWithPauses(400000, {{92 * 1280, 94 * 1280}});
    std::fill(audio.begin() + 164 * 1280, audio.begin() + 166 * 1280, 0.1f);
    EXPECT_EQ(over(audio).silenceAlignedChunkStarts(239360, 207360, false)[1].start, 165 * 1280);
}

TEST(ChunkPlanningTests, BatchedEnergiesEqualOneWindowAtATime) {
    // Float sums depend on their order: the batched scores must be the very same numbers.
    std::vector<float> audio(50 * 1280 + 700);
    uint32_t state = 7;
    for (float& sample : audio) {
        state = state * 1664525u + 1013904223u;
        sample = float(int32_t(state >> 8) % 20000) / 40000.0f;
    }
    const ChunkProcessor processor = over(audio);
    const std::vector<float> batched = processor.boundaryEnergies(1, 50);
    ASSERT_EQ(batched.size(), 50u);
    for (int64_t f = 1; f <= 50; ++f) {
        EXPECT_EQ(batched[static_cast<std::size_t>(f - 1)], processor.boundaryEnergyScore(f * 1280, 1280)) << f;
    }
}

TEST(ChunkPlanningTests, WarmupDecisionsAndTheEndOfSpeech) {
    std::vector<float> audio(48000, 0.0f);
    std::fill(audio.begin() + 20000, audio.begin() + 30000, 0.01f);
    const ChunkProcessor processor = over(audio);
    EXPECT_FALSE(processor.shouldUseWarmupPrefix(0));           // 0.2 s of silence follows
    EXPECT_TRUE(processor.shouldUseWarmupPrefix(18000));        // sound within 0.2 s
    EXPECT_TRUE(processor.shouldUseWarmupPrefix(48000 - 2000));  // the recording ends within 0.2 s

    EXPECT_NEAR(processor.boundaryEnergyScore(20000, 1280), 0.5 * 0.0001, 1e-9);
    EXPECT_FLOAT_EQ(processor.boundaryEnergyScore(-5000, 1280), 0.0f);

    // Blocks are counted back from the end: the last one holding sound ends 13 blocks before the end.
    std::vector<float> trailing(116000, 0.0f);
    std::fill(trailing.begin(), trailing.begin() + 100000, 0.1f);
    EXPECT_EQ(over(trailing).speechEndSamples(), 116000 - 12 * 1280);
    EXPECT_EQ(over(std::vector<float>(50000, 0.0001f)).speechEndSamples(), 50000);
    EXPECT_EQ(over({}).speechEndSamples(), 0);
}
