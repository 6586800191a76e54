/*
 * Checks AudioStream, which collects written samples into a buffer and hands out fixed-length
 * chunks with their start times. Chunks go either to a bound callback during write or to a caller
 * that polls. The constructor arguments used here are chunk duration, optional skip, start time,
 * chunking strategy, startup strategy and sample rate; a last argument of 0.9 is rejected as
 * bufferTooSmall. Sizes are derived in samples: a 1 s chunk at 16 kHz is 16000 samples, a 0.5 s
 * skip is 8000, and the overlap is their difference. The tests cover startup strategies, overflow,
 * most-recent chunking, timestamped writes, invalid settings and callback behaviour.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "Vocalith/Shared/AudioStream.hpp"

using namespace vocalith;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// Samples numbered from `first`, so every chunk shows where it came from.
std::vector<float> ramp(int count, int first) {
    std::vector<float> v(count);
    std::iota(v.begin(), v.end(), static_cast<float>(first));
    return v;
}

// Each chunk delivered to the callback and its start time, in arrival order.
struct Recorded {
    std::vector<std::vector<float>> chunks;
    std::vector<double> starts;
};

// The returned callback refers to r, so r must outlive the binding.
AudioStream::Callback recorder(Recorded& r) {
    return [&r](std::vector<float> chunk, double start) {
        r.chunks.push_back(std::move(chunk));
        r.starts.push_back(start);
    };
}

}  // namespace

TEST(AudioStream, StartSilentDeliversHalfSilentFirstChunkThenHops) {
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 8000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
    EXPECT_EQ(stream.overlapSize(), 8000);
    Recorded r;
    stream.bind(recorder(r));
    for (int i = 0; i < 3; ++i) stream.write(ramp(8000, 1 + 8000 * i));
    ASSERT_EQ(r.chunks.size(), 3u);
    // The first chunk starts at 9.5 s: half a second of silence before the 10 s start, then the
    // first 8000 samples. Each later chunk starts 0.5 s later.
    EXPECT_EQ(r.starts, (std::vector<double>{9.5, 10.0, 10.5}));
    EXPECT_EQ(r.chunks[0][7999], 0.0f);
    EXPECT_EQ(r.chunks[0][8000], 1.0f);
    // The third chunk holds samples 8001..24000, the second and third writes together.
    EXPECT_EQ(r.chunks[2], ramp(16000, 8001));
}

TEST(AudioStream, StartupStrategies) {
    AudioStream waiting(1.0, 0.5, 3.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 15999 samples is one short of a chunk, so waitForFullChunk delivers nothing yet.
    waiting.write(ramp(15999, 0));
    EXPECT_FALSE(waiting.hasNewChunk());
    waiting.write(ramp(1, 15999));
    auto first = waiting.readChunkIfAvailable();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunkStartTime, 3.0);
    EXPECT_EQ(first->chunk, ramp(16000, 0));

    AudioStream ramping(1.0, 0.5, 2.0, Chunking::useFixedSkip, Startup::rampUpChunkSize, 16000);
    Recorded r;
    ramping.bind(recorder(r));
    // From one 24000-sample write, rampUpChunkSize delivers a half chunk at 8000 samples, then a
    // full chunk from the same start, then hops by 8000.
    ramping.write(ramp(24000, 0));
    ASSERT_EQ(r.chunks.size(), 3u);
    EXPECT_EQ(r.chunks[0], ramp(8000, 0));
    EXPECT_EQ(r.chunks[1], ramp(16000, 0));
    EXPECT_EQ(r.chunks[2], ramp(16000, 8000));
    EXPECT_EQ(r.starts, (std::vector<double>{2.0, 2.0, 2.5}));
}

TEST(AudioStream, AnOverlongWriteKeepsOnlyTheNewestAudio) {
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, Startup::startSilent, 16000);
    // 40000 samples are written with no callback bound, and the buffer keeps only the newest of
    // them.
    stream.write(ramp(40000, 0));
    Recorded r;
    stream.bind(recorder(r));
    stream.write(std::vector<float>{});  // nothing to write delivers nothing
    EXPECT_TRUE(r.chunks.empty());
    // Polling delivers what the buffer kept: samples 16000..39999, starting 1.5 s later than 9.5.
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 11.0);
    EXPECT_EQ(chunk->chunk, ramp(16000, 16000));
    // One more chunk follows the first, and then none remain.
    EXPECT_TRUE(stream.readChunkIfAvailable());
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStream, MostRecentSkipsUnreadAudio) {
    // useMostRecent takes the newest full chunk: after 20000 samples that is samples 4000..19999,
    // starting at 4000 / 16000 = 0.25 s.
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    stream.write(ramp(20000, 0));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(16000, 4000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.25);
    EXPECT_FALSE(stream.hasNewChunk());
    // After 8000 more samples, the newest chunk is 12000..27999; unread audio in between is
    // skipped.
    stream.write(ramp(8000, 20000));
    auto next = stream.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->chunk, ramp(16000, 12000));
}

TEST(AudioStream, TimestampsFillGapsAndOverwriteOverlaps) {
    AudioStream gap(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // The second argument is the time at which the written samples end: 8000 samples ending at 0.5
    // s fill 0 to 0.5 s.
    gap.write(ramp(8000, 1), 0.5);
    gap.write(ramp(4000, 10001), 1.0);  // ends at 1.0 s: 4000 zeros go first
    auto chunk = gap.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk[7999], 8000.0f);
    EXPECT_EQ(chunk->chunk[8000], 0.0f);
    EXPECT_EQ(chunk->chunk[11999], 0.0f);
    EXPECT_EQ(chunk->chunk[12000], 10001.0f);

    AudioStream overlap(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // A full second ending at 1.0 s, so the next write stamped 1.0 s overlaps its tail.
    overlap.write(ramp(16000, 1), 1.0);
    overlap.write(ramp(4000, 100001), 1.0);  // would end at 1.25 s: replaces the newest 4000
    auto replaced = overlap.readChunkIfAvailable();
    ASSERT_TRUE(replaced);
    // Samples 1..12000 survive, and the last 4000 positions now hold the second write.
    EXPECT_EQ(replaced->chunk[11999], 12000.0f);
    EXPECT_EQ(replaced->chunk[12000], 100001.0f);
    // Absurd stamps are clamped, not undefined behaviour.
    overlap.write(ramp(10, 0), 1e300);
    overlap.write(ramp(10, 0), -1e300);
}

TEST(AudioStream, InvalidConfigurations) {
    // Runs a constructor and returns the kind of AudioStreamError it throws, or -1 cast to the
    // kind type if nothing is thrown.
    auto kindOf = [](auto make) {
        try {
            make();
        } catch (const AudioStreamError& error) {
            return error.kind();
        }
        return static_cast<AudioStreamError::Kind>(-1);
    };
    // A skip longer than the chunk is rejected, and so is a skip of 0.00001 s, which is 0.16
    // samples at 16 kHz.
    EXPECT_EQ(kindOf([] { AudioStream(1.0, 1.5); }), AudioStreamError::Kind::invalidChunkSkip);
    EXPECT_EQ(kindOf([] { AudioStream(1.0, 0.00001); }), AudioStreamError::Kind::invalidChunkSkip);
    // A chunk of 0.4 / 16000 s is 0.4 samples long.
    EXPECT_EQ(kindOf([] { AudioStream(0.4 / 16000); }), AudioStreamError::Kind::invalidChunkDuration);
    EXPECT_EQ(kindOf([] { AudioStream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, 0.9); }),
              AudioStreamError::Kind::bufferTooSmall);
    // With no skip given, consecutive chunks do not overlap.
    AudioStream noSkip(1.0);
    EXPECT_EQ(noSkip.overlapSize(), 0);
    EXPECT_EQ(noSkip.chunkOverlap(), 0.0);
}

TEST(AudioStream, CallbacksMayThrowUnbindAndRunDetached) {
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) {
        ++calls;
        throw std::runtime_error("consumer failed");
    });
    // The exception leaves write right after the first delivery, so later chunks are not handed
    // out during this call.
    EXPECT_THROW(stream.write(ramp(32000, 0)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.hasNewChunk());  // the remaining chunk waits for the next write or poll

    // A callback that unbinds itself stops delivery at once.
    int seen = 0;
    stream.bind([&](std::vector<float>, double) {
        ++seen;
        // Unbinding inside the callback stops delivery of the other chunks from this write.
        stream.unbind();
    });
    stream.write(ramp(16000, 32000));
    EXPECT_EQ(seen, 1);

    std::atomic<int> detached{0};
    // bindAsync runs the callback away from the writing thread, so the test polls, for up to 60 s,
    // until two chunks' worth of samples (32000) have arrived.
    stream.bindAsync([&](std::vector<float> chunk, double) { detached += static_cast<int>(chunk.size()); });
    stream.write(ramp(16000, 48000));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (detached.load() < 32000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(detached.load(), 32000);

    // Binding with a double vector type delivers each chunk converted to doubles.
    stream.bind<std::vector<double>>(std::function<void(std::vector<double>, double)>([&](std::vector<double> c, double) {
        EXPECT_EQ(c.size(), 16000u);
    }));
    auto size = stream.withChunkIfAvailable<std::vector<double>>([](std::vector<double> c, double) { return c.size(); });
    // If a chunk was available, it must have 16000 samples.
    EXPECT_FALSE(size.has_value() && *size != 16000u);
}

TEST(AudioStream, PcmBuffersAreConvertedToTheStreamRate) {
    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatPlanar(48000, 2), 48000);
    buffer.setFrameLength(48000);
    // One second of 48 kHz stereo becomes 16000 samples at the stream rate, which is two
    // 8000-sample chunks.
    stream.write(buffer);
    int chunks = 0;
    while (stream.readChunkIfAvailable()) ++chunks;
    EXPECT_EQ(chunks, 2);
}
