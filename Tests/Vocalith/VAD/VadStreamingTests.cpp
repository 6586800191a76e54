#include <gtest/gtest.h>

#include <limits>

#include "Vocalith/VAD/VadManager.hpp"
#include "Vocalith/VAD/VadTestModels.hpp"

namespace vocalith {
namespace {

constexpr int64_t kChunk = 4096;
using Kind = VadStreamEvent::Kind;

struct Fed {
    std::size_t chunk;
    VadStreamEvent event;
};

// Feeds chunks of constant magnitude (the tiny model's probability) and collects the events.
std::vector<Fed> feed(VadManager& manager, const std::vector<std::pair<float, int64_t>>& chunks,
                      VadStreamState& state, bool seconds = false) {
    std::vector<Fed> events;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<float> chunk(static_cast<std::size_t>(chunks[i].second), chunks[i].first);
        const auto result = manager.processStreamingChunk(chunk, state, {}, seconds, 2);
        EXPECT_FLOAT_EQ(result.probability, chunks[i].first);
        if (result.event) events.push_back({i, *result.event});
        state = result.state;
    }
    return events;
}

std::vector<std::pair<float, int64_t>> equalChunks(const std::string& picture) {
    std::vector<std::pair<float, int64_t>> chunks;
    for (const char c : picture) chunks.push_back({c == 'S' ? 0.9f : c == 'm' ? 0.75f : 0.0f, kChunk});
    return chunks;
}

TEST(VadStreamingTest, StartAndEndEventsOnSyntheticSpeech) {
    VadManager manager(VadConfig::defaults(), test::makeVadModel());
    VadStreamState state = manager.makeStreamState();
    // Speech from chunk 3; silence from chunk 7, with a chunk between the thresholds at 9 that neither ends
    // nor restarts it; speech again at 13, and a speech chunk at 16 that clears the pending silence.
    auto events = feed(manager, equalChunks("...SSSS..m...SS.S...."), state, true);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].chunk, 3u);
    EXPECT_EQ(events[0].event, (VadStreamEvent{Kind::speechStart, 3 * kChunk - 1600, 0.67}));
    EXPECT_EQ(events[1].chunk, 10u) << "ended while processing chunk 7 + 3";
    EXPECT_EQ(events[1].event.kind, Kind::speechEnd);
    EXPECT_EQ(events[1].event.sampleIndex, 7 * kChunk + 1600);
    EXPECT_EQ(events[2].chunk, 13u);
    EXPECT_EQ(events[3].chunk, 20u) << "the silent chunk at 15 was cleared by the speech at 16";
    EXPECT_EQ(events[3].event.sampleIndex, 17 * kChunk + 1600);
    EXPECT_FALSE(state.triggered);
    EXPECT_EQ(state.processedSamples, 21 * kChunk);

    // The first chunk as speech starts at 0, never before; without seconds there is no time.
    VadStreamState fresh;
    events = feed(manager, equalChunks("S"), fresh);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, (VadStreamEvent{Kind::speechStart, 0, std::nullopt}));
}

// The end of speech is where the first silent chunk began, also when chunk lengths differ.
TEST(VadStreamingTest, EndIndexHoldsWithChunksOfDifferentLengths) {
    VadManager manager(VadConfig::defaults(), test::makeVadModel());
    VadStreamState state;
    const auto events = feed(manager, {{0.9f, kChunk}, {0.0f, 1000}, {0.0f, 12000}}, state);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event.kind, Kind::speechEnd);
    EXPECT_EQ(events[1].event.sampleIndex, kChunk + 1600);
    EXPECT_EQ(state.processedSamples, kChunk + 13000) << "a short chunk advances by its own length";
}

// The state comes back from the caller: counts that no stream can reach are refused before any
// arithmetic on them could overflow.
TEST(VadStreamingTest, ImpossibleStatesAreRefused) {
    VadManager manager(VadConfig::defaults(), test::makeVadModel());
    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    const auto state = [](int64_t processed, bool triggered, std::optional<int64_t> end, std::optional<int64_t> start) {
        return VadStreamState{VadState::initial(), triggered, end, processed, start};
    };
    const std::vector<VadStreamState> impossible = {
        state(huge - 10, false, std::nullopt, std::nullopt),   // the chunk would count past the largest index
        state(-5, false, std::nullopt, std::nullopt),
        state(100, true, std::numeric_limits<int64_t>::min(), std::nullopt),
        state(100, true, 200, std::nullopt),                     // the silence began after the samples fed
        state(100, true, 50, huge),
    };
    for (const auto& s : impossible) {
        EXPECT_THROW(manager.processStreamingChunk(std::vector<float>(4096, 0.0f), s), std::invalid_argument)
            << s.processedSamples;
    }
    // A state from before the start of the silence was kept still ends the speech.
    const auto result = manager.processStreamingChunk(std::vector<float>(4096, 0.0f), state(5 * kChunk, true, 3 * kChunk, std::nullopt),
                                                      {}, false, 1);
    ASSERT_TRUE(result.event);
    EXPECT_EQ(result.event->sampleIndex, 3 * kChunk - 4096 + 1600);
}

}  // namespace
}  // namespace vocalith
