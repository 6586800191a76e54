/*
 * Tests the streaming feature stage of LS-EEND under the tiny settings: StreamingChunkQueue and
 * LSEENDFeatureProvider. Samples enter the provider's audio queue and become normalised mel frames
 * in its mel queue once per whole audio chunk. The frames leave as LSEENDInput chunks carrying a
 * decoder mask and a warm-up count. drainChunks pops every ready chunk and, when given a model,
 * runs each one so the state inside the provider's input advances as in a real session. The tests
 * cover overlapping chunk release, the feature maths, warm-up windows, draining with silence,
 * resampling, non-finite input, snapshot rollback, reset and metadata checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Support/Diarizer/TinyLSEENDModel.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"

namespace vocalith {
namespace {

using test::lseendTones;
using test::tinyLSEENDMetadata;

// Tiny settings: 128 samples per audio chunk with 16 samples of left context and none on the right;
// model chunks of 8 feature frames with 3 frames of left and 2 of right context (13 frames, 4 bands).

std::vector<float> unread(const StreamingChunkQueue& queue) {
    // Copies the floats from head() to the end, which includes retained context and the initial
    // zero padding, not just newly appended values.
    return {queue.buffer().begin() + queue.head(), queue.buffer().end()};
}

// Holds a chunk's features, mask and warm-up count as plain vectors, so chunks from two runs can
// be compared with the defaulted ==.
struct Chunk {
    std::vector<float> features, mask;
    std::int64_t warmup = 0;
    bool operator==(const Chunk&) const = default;
};

std::vector<Chunk> drainChunks(LSEENDFeatureProvider& provider, const LSEENDModel* model = nullptr) {
    std::vector<Chunk> chunks;
    // emitNextChunk returns null once no whole chunk is ready, which ends the loop.
    while (LSEENDInput* input = provider.emitNextChunk()) {
        chunks.push_back({input->melFeatures().toFloats(), input->decoderMask().toFloats(), input->warmupFrames});
        // predict writes the next model state into the provider's input, and later chunks carry
        // that state.
        if (model) model->predict(*input);
    }
    return chunks;
}

TEST(StreamingChunkQueue, ReleasesChunksWithOverlappingContext) {
    StreamingChunkQueue queue(3, 2, 1, 2);  // 6 floats a chunk, 6 of context, 12 released at once
    EXPECT_FALSE(queue.isEmpty());
    EXPECT_EQ(unread(queue), std::vector<float>(4, 0.0f));
    std::vector<float> values;
    for (int i = 1; i <= 13; ++i) values.push_back(static_cast<float>(i));
    queue.append(values);
    EXPECT_EQ(queue.readyChunks(), 1);  // 17 unread: (17 - 6) / 6
    auto first = queue.popNextChunk();
    ASSERT_TRUE(first);
    // The chunk is the 4 leading zeros and values 1 to 8. Releasing it advances the head by 6,
    // leaving 3 to 13 unread: 11 floats, fewer than the 12 a chunk needs.
    EXPECT_EQ(std::vector<float>(first->begin(), first->end()), (std::vector<float>{0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(queue.popNextChunk());
    queue.append(std::vector<float>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    // After appending 14 to 24, 22 floats are unread: (22 - 6) / 6 = 2 chunks.
    EXPECT_EQ(queue.readyChunks(), 2);
    auto all = queue.popAllChunks();  // two chunks and one context: 18 floats from 3
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 18u);
    EXPECT_EQ(all->front(), 3.0f);
    EXPECT_EQ(all->back(), 20.0f);
    // Releasing two chunks advances the head by 12, from value 3 to value 15.
    EXPECT_EQ(unread(queue).front(), 15.0f);
    // Read floats are dropped once an append would outgrow the buffer; the unread ones survive.
    queue.append(std::vector<float>(40, 9.0f));
    EXPECT_EQ(queue.head(), 0);
    EXPECT_EQ(unread(queue).front(), 15.0f);
    // reset brings back the initial 4 zeros.
    queue.reset();
    EXPECT_EQ(unread(queue), std::vector<float>(4, 0.0f));
}

TEST(LSEENDFeatureProvider, FeaturesAppearOncePerWholeAudioChunk) {
    LSEENDFeatureProvider provider(tinyLSEENDMetadata());
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
    EXPECT_EQ(unread(provider.melQueue()), std::vector<float>(12, 0.0f));  // contextSize zero frames
    EXPECT_EQ(unread(provider.audioQueue()), std::vector<float>(16, 0.0f));  // nFFT / 2 zero samples

    // hop x subsampling x chunkSize + nFFT / 2 - hop = 128 samples make the first audio chunk.
    provider.enqueueAudio(lseendTones(127), std::nullopt, true);
    EXPECT_EQ(provider.melQueue().unreadFloats(), 12);
    // One more sample completes the chunk and adds 8 frames of 4 bands, 32 floats.
    provider.enqueueAudio(lseendTones(1, 700, 127), std::nullopt, true);
    EXPECT_EQ(provider.melQueue().unreadFloats(), 12 + 8 * 4);
    // The first model chunk needs 8 + 3 - 2 + 1 = 10 real frames: more than one audio chunk.
    EXPECT_EQ(provider.readyChunks(), 0);
    // 128 more samples bring the real frames to 16, enough for the first model chunk but not for a
    // second, so the second emit returns null.
    provider.enqueueAudio(lseendTones(128, 700, 128), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 1);
    ASSERT_NE(provider.emitNextChunk(), nullptr);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);
}

TEST(LSEENDFeatureProvider, FramesAreLog10MelCentredOnTheRunningMean) {
    const auto m = tinyLSEENDMetadata();
    const auto audio = lseendTones(128);
    LSEENDFeatureProvider provider(m);
    provider.enqueueAudio(audio, std::nullopt, true);
    const auto features = unread(provider.melQueue());
    // 12 context zeros followed by 8 frames of 4 bands.
    ASSERT_EQ(features.size(), 44u);

    // Reference: the same spectrogram over the zero-led audio, scaled and normalised here.
    AudioMelSpectrogram mel(8000, 4, 32, 16, 32, 0.0f, 1, 1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, true);
    // The reference prepends the same 16 zeros the audio queue starts with, then takes 8 frames
    // from the spectrogram.
    std::vector<float> padded(16, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    const auto raw = mel.computeFlatTransposed(padded, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, 8).mel;
    std::vector<double> mean(4, 0.0);
    for (int f = 0; f < 8; ++f) {
        for (int b = 0; b < 4; ++b) {
            const double x = raw[static_cast<std::size_t>(f * 4 + b)] * 0.43429446;
            // An incremental per-band mean that includes the current frame, so frame f is centred
            // on the mean of frames 0 to f; for example, a third frame z becomes z - (x + y + z) /
            // 3.
            mean[b] += (x - mean[b]) / (f + 1);
            EXPECT_NEAR(features[static_cast<std::size_t>(12 + f * 4 + b)], x - mean[b], 1e-4) << f << "," << b;
        }
    }
    // The first two frames x and y become 0 and (y - x) / 2.
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(features[static_cast<std::size_t>(12 + b)], 0.0f);
        EXPECT_NEAR(features[static_cast<std::size_t>(16 + b)], (raw[4 + b] - raw[b]) * 0.43429446 / 2, 1e-4);
    }
}

// For each convDelay, 512 samples give three model chunks. The first chunk's mask zeroes its
// leading warm-up frames, and the warm-up counts across chunks add up to convDelay: 2 falls inside
// the first chunk, 0 means none, and 6 takes all 4 frames of the first chunk and 2 of the second.
// The third chunk's mask is always all ones.
TEST(LSEENDFeatureProvider, MaskWindowGivesTheWarmupOnce) {
    struct Case {
        std::int64_t convDelay;
        std::vector<std::int64_t> warmups;
        std::vector<float> firstMask;
    };
    const std::vector<Case> cases = {
        {2, {2, 0, 0}, {0, 0, 1, 1}},
        {0, {0, 0, 0}, {1, 1, 1, 1}},
        {6, {4, 2, 0}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.convDelay);
        auto m = tinyLSEENDMetadata();
        m.convDelay = c.convDelay;
        LSEENDFeatureProvider provider(m);
        provider.enqueueAudio(lseendTones(512), std::nullopt, true);
        const auto chunks = drainChunks(provider);
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(chunks[0].mask, c.firstMask);
        for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].warmup, c.warmups[i]) << i;
        EXPECT_EQ(chunks[2].mask, std::vector<float>(4, 1.0f));
    }
}

TEST(LSEENDFeatureProvider, DrainPadsToWholeChunks) {
    // flushSampleCount = hop x (contextSize + convDelay x subsampling) + nFFT / 2 = 16 x 7 + 16 = 128.
    struct Case {
        std::int64_t samples;
        std::int64_t frames;  // feature frames after the drain
    };
    // Tracing the cases: 0 samples plus the 128 of flush make one chunk, 8 frames. 5 + 128 = 133
    // pads to 256, giving 16 frames. 130 + 128 = 258 pads to 384, giving 24 frames.
    for (const auto& c : std::vector<Case>{{0, 8}, {5, 16}, {128, 16}, {130, 24}}) {
        LSEENDFeatureProvider provider(tinyLSEENDMetadata());
        EXPECT_EQ(provider.flushSampleCount(), 128);
        provider.enqueueAudio(lseendTones(c.samples), std::nullopt, false);
        // A drain without flush only pads the audio queue to whole chunks and makes no mel frames.
        provider.drainRightContextWithSilence(false);
        EXPECT_EQ(provider.melQueue().unreadFloats(), 12) << "no features without flush";
        // Past the 16 leading zeros, the unread audio is a multiple of 128.
        EXPECT_EQ((provider.audioQueue().unreadFloats() - 16) % 128, 0) << c.samples;
        provider.drainRightContextWithSilence(true);
        // The second drain adds one more whole chunk (128 zeros need no padding).
        EXPECT_EQ(provider.melQueue().unreadFloats(), 12 + (c.frames + 8) * 4) << c.samples;
        EXPECT_EQ(provider.audioQueue().unreadFloats(), 16) << "every whole chunk was turned into features";
    }
}

TEST(LSEENDFeatureProvider, SamplesAreResampledOnlyFromAnotherRate) {
    const auto samples = lseendTones(1000);
    // With no rate, or with the model's own 8000 Hz, the samples are queued unchanged after the 16
    // leading zeros.
    for (const std::optional<double> rate : {std::optional<double>(), std::optional<double>(8000.0)}) {
        LSEENDFeatureProvider provider(tinyLSEENDMetadata());
        provider.enqueueAudio(samples, rate, false);
        const auto queued = unread(provider.audioQueue());
        EXPECT_EQ(std::vector<float>(queued.begin() + 16, queued.end()), samples);
    }
    LSEENDFeatureProvider provider(tinyLSEENDMetadata());
    // From 16000 Hz the queue grows by exactly what AudioConverter's own resample yields, about
    // half as many samples.
    provider.enqueueAudio(samples, 16000.0, false);
    const auto expected = AudioConverter(8000.0, false).resample(samples, 16000.0).size();
    EXPECT_NEAR(static_cast<double>(expected), 500.0, 2.0);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), static_cast<std::int64_t>(16 + expected));

    // A non-finite sample is silence, not a value that poisons the running mean for the session; nor
    // does finite audio so loud that its power overflows.
    LSEENDFeatureProvider poisoned(tinyLSEENDMetadata());
    std::vector<float> bad = lseendTones(512);
    bad[200] = std::nanf("");
    bad[300] = INFINITY;
    poisoned.enqueueAudio(bad, std::nullopt, true);
    std::vector<float> loud = lseendTones(256, 700, 512);
    for (float& value : loud) value *= 1e20f;
    poisoned.enqueueAudio(loud, std::nullopt, true);
    poisoned.enqueueAudio(lseendTones(256, 700, 768), std::nullopt, true);
    // 512 + 256 + 256 = 1024 samples make 8 audio chunks of 8 frames: 64 frames after the 12
    // context floats, and every value must be finite.
    EXPECT_EQ(poisoned.melQueue().unreadFloats(), 12 + 64 * 4);
    for (float value : unread(poisoned.melQueue())) ASSERT_TRUE(std::isfinite(value));
}

TEST(LSEENDFeatureProvider, RollbackReplaysTheSameChunksAndState) {
    test::TinyLSEENDModel tiny;
    LSEENDModel model(tiny.make());
    LSEENDFeatureProvider provider(tinyLSEENDMetadata());
    provider.enqueueAudio(lseendTones(300), std::nullopt, true);
    // The first audio is run through the model so the snapshot captures a nonzero state.
    drainChunks(provider, &model);
    const double scaleBefore = provider.input().state().encRetScale.value(0);

    auto snapshot = provider.takeSnapshot();
    const auto more = lseendTones(700, 300, 300);
    provider.enqueueAudio(more, std::nullopt, true);
    const auto first = drainChunks(provider, &model);
    ASSERT_GE(first.size(), 4u);
    EXPECT_GT(provider.input().state().encRetScale.value(0), scaleBefore);

    // Rolling back without keeping the state restores both the queues and the model state, so
    // replaying the same audio must give identical chunks.
    provider.rollback(std::move(snapshot), false);
    EXPECT_EQ(provider.input().state().encRetScale.value(0), scaleBefore);
    provider.enqueueAudio(more, std::nullopt, true);
    EXPECT_EQ(drainChunks(provider, &model), first);

    // Keeping the state restores the queues but leaves the model state where it is.
    auto again = provider.takeSnapshot();
    const double live = provider.input().state().encRetScale.value(0);
    provider.enqueueAudio(more, std::nullopt, true);
    drainChunks(provider, &model);
    // Rolling back with true restores the queues but leaves the state as the last drain left it,
    // so it stays above the value read before.
    provider.rollback(std::move(again), true);
    EXPECT_GT(provider.input().state().encRetScale.value(0), live);
}

TEST(LSEENDFeatureProvider, ResetGivesAFreshProvidersChunks) {
    const auto audio = lseendTones(600);
    LSEENDFeatureProvider fresh(tinyLSEENDMetadata());
    fresh.enqueueAudio(audio, std::nullopt, true);
    const auto expected = drainChunks(fresh);

    test::TinyLSEENDModel tiny;
    LSEENDModel model(tiny.make());
    LSEENDFeatureProvider used(tinyLSEENDMetadata());
    used.enqueueAudio(lseendTones(900, 300), std::nullopt, true);
    drainChunks(used, &model);
    used.reset();
    // reset zeroes the model state. The chunks after it must equal a fresh provider's, so no queue
    // content or running mean survives.
    EXPECT_EQ(used.input().state().encRetScale.value(0), 0.0);
    used.enqueueAudio(audio, std::nullopt, true);
    EXPECT_EQ(drainChunks(used), expected);
}

// Construction checks the metadata and throws LSEENDError for a hop longer than the transform or
// for zero mel bands.
TEST(LSEENDFeatureProvider, RejectsMetadataItCannotFrame) {
    auto m = tinyLSEENDMetadata();
    m.hopLength = 64;  // longer than the 32-point transform
    EXPECT_THROW(LSEENDFeatureProvider provider(m), LSEENDError);
    m = tinyLSEENDMetadata();
    m.nMels = 0;
    EXPECT_THROW(LSEENDFeatureProvider provider(m), LSEENDError);
}

}  // namespace
}  // namespace vocalith
