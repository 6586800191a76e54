/*
 * Checks two StreamingAsrUtils helpers. processRemainingAudio must drain a queue in zero-padded
 * fixed-size chunks, leave the failing chunk queued and refuse a zero chunk size. resetSharedState
 * must empty the buffers and zero the chunk counter.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"

namespace vocalith {
namespace {

TEST(StreamingAsrUtilsTests, RemainingAudioIsDecodedWholeInPaddedChunks) {
    struct Case {
        std::vector<float> queue;
        std::vector<std::vector<float>> chunks;
    };
    // Six samples with chunk size 4 give two calls, the second padded with two zeros; an empty
    // queue gives no call at all.
    const std::vector<Case> cases{
        {{}, {}},
        {{5}, {{5, 0, 0, 0}}},
        {{1, 2, 3, 4}, {{1, 2, 3, 4}}},
        // Audio beyond the first chunk is decoded too, not dropped.
        {{1, 2, 3, 4, 5, 6}, {{1, 2, 3, 4}, {5, 6, 0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<float> queue = c.queue;
        std::vector<std::vector<float>> seen;
        const bool processed = StreamingAsrUtils::processRemainingAudio(
            queue, 4, [&](const std::vector<float>& chunk) { seen.push_back(chunk); });
        // The return value reports only whether there was any audio to process.
        EXPECT_EQ(processed, !c.queue.empty());
        EXPECT_EQ(seen, c.chunks);
        EXPECT_TRUE(queue.empty());
    }
}

TEST(StreamingAsrUtilsTests, FailingChunkKeepsItAndTheRestQueued) {
    std::vector<float> queue{1, 2, 3, 4, 5, 6};
    int calls = 0;
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(queue, 4,
                                                          [&](const std::vector<float>&) {
                                                              if (++calls == 2)
                                                                  throw std::runtime_error("model");
                                                          }),
                 std::runtime_error);
    // The first chunk, handled before the throw, is gone; the failing one stays, already padded to
    // four samples.
    EXPECT_EQ(queue, (std::vector<float>{5, 6, 0, 0}));
    // A chunk size of 0 is refused with invalid_argument even though the queue still holds audio.
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(queue, 0, [](const std::vector<float>&) {}),
                 std::invalid_argument);
}

TEST(StreamingAsrUtilsTests, ResetEmptiesSharedState) {
    std::vector<float> audio{1, 2};
    std::vector<int64_t> tokens{3};
    int64_t chunks = 7;
    StreamingAsrUtils::resetSharedState(audio, tokens, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace vocalith
