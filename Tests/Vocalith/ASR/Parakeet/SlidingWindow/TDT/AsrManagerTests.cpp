/*
 * Tests AsrManager against in-process models: a function-backed preprocessor and encoder whose
 * lengths and values the test controls, plus scripted decoder and joint networks that emit chosen
 * tokens on chosen frames. The tests cover sample, buffer, file and disk-backed transcription, the
 * error kinds for unusable audio or malformed model outputs, the chunked path with its progress
 * stream, background prewarming on the shared thread pool, and the empty-decode recovery. Helper
 * methods for text, confidence, timings and overlap removal are tested directly. The global
 * allocation operators are replaced so that one test can measure the largest single allocation
 * made while a long recording is transcribed.
 */
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "Decoder/ScriptedTdtModels.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Support/FrameCodedModels.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/MLArrayCache.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"
#include "Vocalith/Speaker/LogCapture.hpp"

// The largest single allocation while `watchingAllocations` is set: a recording handed over as an array
// must be read where it lies, not copied whole. Every replaceable form is replaced but the aligned ones
// (which keep their own pair), so that no block is freed by another allocator than the one that made it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// This is set only around the call being measured, so allocations made by the test framework and
// the setup do not count.
std::atomic<bool> watchingAllocations{false};
// This holds the largest size requested while watching; the test resets it to 0 before each
// measurement.
std::atomic<std::size_t> largestAllocation{0};

// Raises the recorded maximum only when `size` exceeds it. On failure, `compare_exchange_weak`
// reloads `seen`, so the loop stops once any thread has stored a value at least as large. A
// zero-byte request asks `malloc` for one byte, so that each successful `new` returns a distinct
// non-null pointer.
void* watchedAllocation(std::size_t size) noexcept {
    if (watchingAllocations.load(std::memory_order_relaxed)) {
        std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
        while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    return std::malloc(size ? size : 1);
}
// The throwing forms of `new` must report failure with `bad_alloc`, while the nothrow forms below
// return null straight from `watchedAllocation`.
void* watchedOrThrow(std::size_t size) {
    if (void* memory = watchedAllocation(size)) return memory;
    throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) {
    return watchedOrThrow(size);
}
void* operator new[](std::size_t size) {
    return watchedOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return watchedAllocation(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return watchedAllocation(size);
}
// Each replaced `delete` frees with `std::free`, matching the `malloc` in `watchedAllocation`. The
// sized and nothrow forms ignore their extra argument.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

using namespace vocalith;
using namespace vocalith::scripted;
using namespace platform::ml;

namespace {

// This is the token id the scripts return when a frame emits nothing; it is the blank for the
// default version 3 models.
constexpr int32_t blank = 8192;

// Makes a one-element int32 array, the shape used for the `mel_length` and `encoder_length`
// outputs.
MultiArray scalar(int64_t value) {
    MultiArray array({1}, DataType::int32);
    array.setValue(0, double(value));
    return array;
}

// A split front end: the preprocessor gives one mel frame per 160 samples and the real mel length; the
// encoder gives one frame per 8 mel frames, frame t holding t + 1000 when it was told every mel frame
// is real (so a script can tell the length policies apart). Both record the lengths they were given.
struct FrontEnd {
    // Damaged variants answer with NaN (the preprocessor's mel) or infinity (the encoder's frames);
    // `nanPadding` leaves NaN in the frames past the encoder's length, as a masked encoder may.
    enum class Encoder { normal, wrongWidth, noLength, damagedPreprocessor, damagedEncoder, nanPadding };
    std::shared_ptr<Model> preprocessor;
    std::shared_ptr<Model> encoder;
    // The vector is shared with the preprocessor's closure, so the test reads the lengths the
    // model was given without going through the model.
    std::shared_ptr<std::vector<int64_t>> audioLengths = std::make_shared<std::vector<int64_t>>();
    // The mutex guards `audioLengths`, because several threads may run the preprocessor at once
    // (see ServesSeveralThreadsAtOnce).
    std::shared_ptr<std::mutex> recording = std::make_shared<std::mutex>();

    explicit FrontEnd(Encoder variant = Encoder::normal) {
        ModelDescription pre;
        pre.inputs = {feature("audio_signal", DataType::float32, {1, 1}, true),
                      feature("audio_length", DataType::int32, {1})};
        pre.outputs = {feature("mel", DataType::float32, {1, 1, 1}, true),
                       feature("mel_length", DataType::int32, {1})};
        // The closure captures copies of the shared pointers rather than `this`, so it stays valid
        // when the FrontEnd is copied or moved into a Recogniser.
        auto lengths = audioLengths;
        auto lock = recording;
        preprocessor =
            FunctionModel::make(pre, [lengths, lock, variant](const FeatureProvider& inputs, ModelState*) {
                // `samples` is the width of the array the manager passed in, padding included.
                // `real` is the length the manager declares as actual audio.
                const int64_t samples = inputs.multiArray("audio_signal").shape()[1];
                const auto real = static_cast<int64_t>(inputs.multiArray("audio_length").value(0));
                {
                    const std::lock_guard guard(*lock);
                    lengths->push_back(real);
                }
                // The mel frame count follows the padded width, rounded up over 160; for example,
                // a 240000-sample array gives 1500. The damaged variant writes NaN at flat index
                // 7.
                MultiArray mel({1, 1, (samples + 159) / 160}, DataType::float32);
                if (variant == Encoder::damagedPreprocessor) mel.setValue(7, std::nan(""));
                // The mel length follows the declared length instead, so 48640 real samples give
                // (48640 + 159) / 160 = 304.
                return FeatureProvider{{"mel", mel}, {"mel_length", scalar((real + 159) / 160)}};
            });
        ModelDescription enc;
        enc.inputs = {feature("mel", DataType::float32, {1, 1, 1}, true),
                      feature("mel_length", DataType::int32, {1})};
        // A 512-wide output makes the manager report a hidden-size mismatch instead of decoding.
        const int64_t width = variant == Encoder::wrongWidth ? 512 : 1024;
        enc.outputs = {feature("encoder", DataType::float32, {1, width, 1}, true)};
        if (variant != Encoder::noLength)
            enc.outputs.push_back(feature("encoder_length", DataType::int32, {1}));
        encoder = FunctionModel::make(enc, [width, variant](const FeatureProvider& inputs, ModelState*) {
            const int64_t melFrames = inputs.multiArray("mel").shape()[2];
            const auto melLength = static_cast<int64_t>(inputs.multiArray("mel_length").value(0));
            // One encoder frame per 8 mel frames, rounded up: 1500 mel frames give 188, and a mel
            // length of 304 gives an encoder length of 38.
            const int64_t frames = (melFrames + 7) / 8;
            // The flag is 1000 only when the declared mel length equals the full mel width.
            // Normally 304 differs from 1500, so frames hold plain t, and the recovery script's
            // values 1002 and 1003 appear only under the other length policy.
            const double flag = melLength == melFrames ? 1000 : 0;
            MultiArray output({1, width, frames}, DataType::float32);
            // In the [1, width, frames] layout, flat index t is channel 0 of frame t, so only the
            // first channel carries the value the scripts read.
            for (int64_t t = 0; t < frames; ++t) output.setValue(t, double(t) + flag);
            // Flat index `frames * 3` is channel 3 of frame 0, a frame the decoder always reads,
            // so the infinity must be caught.
            if (variant == Encoder::damagedEncoder) output.setValue(frames * 3, HUGE_VAL);
            if (variant == Encoder::nanPadding) {
                // NaN goes into channel 5 only for frames from the encoder length onward, which
                // the decoder never reads.
                for (int64_t t = (melLength + 7) / 8; t < frames; ++t)
                    output.setValue(frames * 5 + t, std::nan(""));
            }
            FeatureProvider::Dictionary outputs{{"encoder", output}};
            // Leaving out `encoder_length` makes the manager report an invalid encoder output
            // length.
            if (variant != Encoder::noLength) outputs.emplace("encoder_length", scalar((melLength + 7) / 8));
            return FeatureProvider(std::move(outputs));
        });
    }
};

// Bundles a front end, scripted networks 1024 wide, a manager over all of them, and a two-layer
// decoder state for the test to pass in.
struct Recogniser {
    FrontEnd frontEnd;
    ScriptedTdtModels networks;
    std::unique_ptr<AsrManager> manager;
    TdtDecoderState state{2};

    explicit Recogniser(ScriptedTdtModels::Script script,
                        FrontEnd::Encoder variant = FrontEnd::Encoder::normal,
                        AsrModelVersion version = AsrModelVersion::v3)
        : frontEnd(variant), networks(1024, std::move(script)) {
        // The manager is built in the body because `models()` reads the front end and the
        // networks, which the initialiser list has already built.
        manager = std::make_unique<AsrManager>(ASRConfig::defaults(), models(version));
    }

    AsrModels models(AsrModelVersion version = AsrModelVersion::v3) const {
        AsrModels models;
        models.preprocessor = frontEnd.preprocessor;
        models.encoder = frontEnd.encoder;
        models.decoder = networks.decoder;
        models.joint = networks.joint;
        models.version = version;
        // The four entries include 7883, which is "."; ServesSeveralThreadsAtOnce checks this
        // count of four.
        models.vocabulary = {{5, "\u2581Hello"}, {6, "\u2581wor"}, {7, "ld"}, {7883, "."}};
        return models;
    }
};

// Speech-like audio: loud enough to count as speech for the empty-decode recovery.
std::vector<float> tone(int64_t samples) {
    std::vector<float> audio(static_cast<std::size_t>(samples));
    // An amplitude of 0.1 is enough to count as speech for the empty-decode recovery, while the
    // 0.001 "silence" case below is not.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.05f * float(i));
    return audio;
}

// "Hello world" at frames 2 to 5 of the plain road; blank elsewhere.
JointStep helloWorld(int64_t frame, int64_t) {
    // Each step is {token, probability, duration}. Frame 4 lasts two frames and so skips frame 5.
    // The mean probability of the three tokens is (0.9 + 0.8 + 0.7) / 3 = 0.8, which is the
    // confidence the first test expects.
    if (frame == 2) return {5, 0.9f, 1};
    if (frame == 3) return {6, 0.8f, 1};
    if (frame == 4) return {7, 0.7f, 2};
    return {blank, 1, 1};
}

// Runs `body` and fails the test if it returns normally. An ASRError is checked for its kind, and
// for its message when one is given. Any other exception escapes and fails the test on its own.
template <class Body>
void expectASRError(Body body, ASRError::Kind kind, const std::string& message = {}) {
    try {
        body();
        ADD_FAILURE() << "expected an ASRError";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        if (!message.empty()) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

// Frame-coded audio has a token in every frame, more than the decoder's usual cap of tokens per window.
ASRConfig frameCodedConfig() {
    // Frame-coded audio puts one token in each of up to 188 frames per window, so the per-chunk
    // cap is raised to 1000. The first ASRConfig argument is the 16000 Hz sample rate.
    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxTokensPerChunk = 1000;
    return ASRConfig(16000, tdt, 1024, 1, true, 480000);
}

// Blocks until `next()` returns empty, which happens only once the stream has finished, and
// returns every value in order.
std::vector<double> drain(AsyncStream<double>& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

// Returns once every job posted to the shared pool before the call has finished: the pool's workers all
// meet in jobs posted after them, which they can only start once free.
void drainSharedPool() {
    ThreadPool& pool = ThreadPool::shared();
    // Posts exactly one job per worker. Each job waits on `met` until all workers are inside one,
    // so no worker can still be running an earlier job when `left` reaches zero.
    const auto workers = static_cast<std::ptrdiff_t>(pool.threadCount());
    // The latches are held by shared pointers because a job may still be leaving its lambda after
    // `left->wait()` returns; the shared pointers keep the latches alive until then.
    auto met = std::make_shared<std::latch>(workers);
    auto left = std::make_shared<std::latch>(workers);
    for (std::ptrdiff_t i = 0; i < workers; ++i) {
        pool.post([met, left] {
            met->arrive_and_wait();
            left->count_down();
        });
    }
    left->wait();
}

}  // namespace

TEST(AsrManagerTests, TranscribesOneWindowOfSamples) {
    Recogniser r(helloWorld);
    const std::vector<float> audio = tone(48000);
    // 48000 samples are 3 s at 16 kHz, one window, and the result's duration follows from that
    // count.
    const ASRResult result = r.manager->transcribe(audio, r.state);
    EXPECT_EQ(result.text, "Hello world");
    EXPECT_DOUBLE_EQ(result.duration, 3.0);
    EXPECT_NEAR(result.confidence, 0.8f, 1e-6);
    ASSERT_TRUE(result.tokenTimings);
    const auto& timings = *result.tokenTimings;
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, " Hello");
    EXPECT_NEAR(timings[0].startTime, 0.08, 1e-9);  // frame 2, one frame of emission delay
    EXPECT_NEAR(timings[0].endTime, 0.16, 1e-9);
    // Frame 4 minus one frame of delay gives 0.24. Its duration of 2 frames ends it at 0.40.
    EXPECT_NEAR(timings[2].startTime, 0.24, 1e-9);
    EXPECT_NEAR(timings[2].endTime, 0.40, 1e-9);  // two frames of duration
    // 48000 samples are rounded up to whole encoder frames before the models see them.
    EXPECT_EQ(*r.frontEnd.audioLengths, (std::vector<int64_t>{48640}));
    EXPECT_EQ(r.state.lastToken, 7);

    // The same audio as a 48 kHz stereo buffer, and through a worker clone sharing the loaded models.
    platform::audio::PcmBuffer buffer(platform::audio::AudioFormat::floatPlanar(48000, 2), 144000);
    buffer.setFrameLength(144000);
    const std::vector<float> slow = tone(144000);
    for (uint32_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < slow.size(); ++i)
            buffer.channel(c)[i] = 0.1f * std::sin(0.05f / 3 * float(i));
    }
    TdtDecoderState other(2);
    EXPECT_EQ(r.manager->transcribeBuffer(buffer, other).text, "Hello world");
    // A clone shares the loaded models, so it transcribes with another state. A manager with no
    // models gives no clone.
    const auto clone = r.manager->makeWorkerClone();
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->transcribe(audio, other).text, "Hello world");
    EXPECT_FALSE(clone->melChunkContext());  // v3 family
    EXPECT_FALSE(AsrManager().makeWorkerClone());
}

TEST(AsrManagerTests, RejectsUnusableRequests) {
    Recogniser r(helloWorld);
    // 4799 samples are rejected before any model runs, which is why no length was recorded.
    expectASRError([&] { r.manager->transcribe(std::vector<float>(4799, 0.1f), r.state); },
                   ASRError::Kind::invalidAudioData);
    EXPECT_TRUE(r.frontEnd.audioLengths->empty());
    // 4800 samples, 0.3 s, are accepted even as silence; they round up to 4 frames of 1280, which
    // is 5120.
    EXPECT_NO_THROW(r.manager->transcribe(std::vector<float>(4800, 0.0f), r.state));
    EXPECT_EQ(r.frontEnd.audioLengths->back(), 5120);

    AsrManager empty;
    EXPECT_FALSE(empty.isAvailable());
    // A manager with nothing loaded still answers these queries with 2 layers and mel chunk
    // context, but refuses to transcribe.
    EXPECT_EQ(empty.decoderLayerCount(), 2);
    EXPECT_TRUE(empty.melChunkContext());
    expectASRError([&] { empty.transcribe(tone(16000), r.state); }, ASRError::Kind::notInitialized);
    // After `cleanup` the manager counts as not loaded, and transcription fails just as it does on
    // a never-loaded manager.
    r.manager->cleanup();
    EXPECT_FALSE(r.manager->isAvailable());
    expectASRError([&] { r.manager->transcribe(tone(16000), r.state); }, ASRError::Kind::notInitialized);

    Recogniser wide(helloWorld, FrontEnd::Encoder::wrongWidth);
    expectASRError([&] { wide.manager->transcribe(tone(16000), wide.state); },
                   ASRError::Kind::processingFailed,
                   "Encoder hidden size mismatch: [1, 512, 188], expected 1024");
    Recogniser noLength(helloWorld, FrontEnd::Encoder::noLength);
    expectASRError([&] { noLength.manager->transcribe(tone(16000), noLength.state); },
                   ASRError::Kind::processingFailed, "Invalid encoder output length");
    // Damaged weights answer with NaN or infinity: a failure, not an empty transcript.
    Recogniser nanMel(helloWorld, FrontEnd::Encoder::damagedPreprocessor);
    expectASRError([&] { nanMel.manager->transcribe(tone(16000), nanMel.state); },
                   ASRError::Kind::processingFailed, "Preprocessor output holds a non-finite value");
    Recogniser infFrames(helloWorld, FrontEnd::Encoder::damagedEncoder);
    expectASRError([&] { infFrames.manager->transcribe(tone(16000), infFrames.state); },
                   ASRError::Kind::processingFailed, "Encoder output holds a non-finite value");
    // Only the frames the decoder reads are checked: what lies in the padding is no damage.
    Recogniser padded(helloWorld, FrontEnd::Encoder::nanPadding);
    // The decoder reads frames 0 to 37 of the 3 s input, and the NaN lies only in frames 38 to
    // 187.
    EXPECT_EQ(padded.manager->transcribe(tone(48000), padded.state).text, "Hello world");
}

TEST(AsrManagerTests, AudioLongerThanOneWindowGoesToTheChunkedTranscriber) {
    // Frame-coded audio puts one known token in each encoder frame, so the expected text follows
    // directly from `ids`.
    const std::vector<int64_t> ids = framecoded::idSequence(188);
    std::vector<float> audio = framecoded::audioFor(ids);
    const framecoded::Models coded;
    AsrManager manager(frameCodedConfig(), coded.models);
    TdtDecoderState state(2);
    const auto progress = manager.transcriptionProgressStream();
    audio.resize(240000);
    manager.transcribe(audio, state);  // one window: no progress
    // One sample past the 240000-sample window sends the same audio down the chunked path, which
    // reports progress.
    audio.resize(240001);
    EXPECT_EQ(manager.transcribe(audio, state).text, manager.convertTokensToText(ids));
    const std::vector<double> seen = drain(*progress);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], 0.0);
    // 239360 is 187 frames of 1280 samples: the first chunk advances by that much out of 240001.
    EXPECT_NEAR(seen[1], 239360.0 / 240001.0,
                1e-12);  // the first chunk; the one that reaches the end reports nothing
    EXPECT_EQ(seen[2], 1.0);
}

TEST(AsrManagerTests, ALongArrayIsReadWhereItLies) {
    // At 1280 samples per frame, 2500 frames are 3200000 floats, which is 12.8 MB.
    const std::vector<int64_t> ids = framecoded::idSequence(2500);
    const std::vector<float> audio = framecoded::audioFor(ids);  // 12.8 MB
    const framecoded::Models coded;
    AsrManager manager(frameCodedConfig(), coded.models);
    TdtDecoderState state(2);
    largestAllocation = 0;
    watchingAllocations = true;
    const ASRResult result = manager.transcribe(audio, state);
    watchingAllocations = false;
    EXPECT_EQ(result.text, manager.convertTokensToText(ids));
    // No single allocation may reach a quarter of the recording (3.2 MB). A whole copy would
    // exceed that, while window-sized buffers stay well below it.
    EXPECT_LT(largestAllocation.load(), audio.size() * sizeof(float) / 4) << "the recording was copied";
}

// Construction prewarms the common model-input arrays without making the caller wait; worker clones
// share what is installed and neither prewarm again nor log as if models were loaded.
TEST(AsrManagerTests, PrewarmRunsInTheBackgroundAndNotForClones) {
    // This is the shape of one full model input window, the array prewarming fills the cache with.
    const platform::ml::Shape window{1, 240000};
    MLArrayCache& cache = sharedMLArrayCache();
    // Earlier jobs are let finish first, so a prewarm left over from another test cannot refill
    // the cache after it is cleared.
    drainSharedPool();
    cache.clear();
    ThreadPool& pool = ThreadPool::shared();
    const auto workers = static_cast<std::ptrdiff_t>(pool.threadCount());
    // Every worker is kept busy, so a background prewarm can only be queued. Any arrays seen
    // before `release` would have been made on the constructing thread.
    std::latch busy(workers);
    std::latch release(1);
    for (std::ptrdiff_t i = 0; i < workers; ++i) {
        pool.post([&] {
            busy.count_down();
            release.wait();
        });
    }
    busy.wait();
    Recogniser r(helloWorld);
    EXPECT_EQ(cache.idleCount(window, DataType::float32), 0u) << "prewarmed on the caller's thread";
    release.count_down();
    drainSharedPool();
    // Once the pool is free, the queued prewarm leaves five idle arrays of the window shape.
    EXPECT_EQ(cache.idleCount(window, DataType::float32), 5u);

    // One array is taken out, leaving four. If the clone prewarmed again, the count would be back
    // at five.
    const MultiArray taken = cache.getArray(window, DataType::float32);
    LogCapture log;
    const auto clone = r.manager->makeWorkerClone();
    drainSharedPool();
    EXPECT_EQ(cache.idleCount(window, DataType::float32), 4u) << "the clone prewarmed again";
    EXPECT_EQ(log.finish().find("AsrManager"), std::string::npos);
    TdtDecoderState other(2);
    EXPECT_EQ(clone->transcribe(tone(48000), other).text, "Hello world");
}

TEST(AsrManagerTests, EmptyDecodeOfSpeechIsRecoveredWithAnotherLengthPolicy) {
    // Tokens only when the encoder was told every mel frame is real: the first recovery policy.
    const auto script = [](int64_t value, int64_t) {
        if (value == 1002) return JointStep{5, 0.8f, 1};
        if (value == 1003) return JointStep{6, 0.8f, 1};
        return JointStep{blank, 1, 1};
    };
    Recogniser r(script);
    const ASRResult result = r.manager->transcribe(tone(48000), r.state);
    // Only tokens 5 and 6 are scripted, at recovered frames 2 and 3, so the text stops at "Hello
    // wor" and the last token is 6.
    EXPECT_EQ(result.text, "Hello wor");
    EXPECT_EQ(r.state.lastToken, 6);

    // Not for short audio, silence, other versions, or an incredible result.
    struct Case {
        const char* name;
        std::vector<float> audio;
        AsrModelVersion version;
        float probability;
    };
    // Each case changes one thing from the recovered case: 1.5 s of audio, near-silence at 0.001,
    // version 2, or a probability of 0.69 where 0.8 was accepted. Each must leave the empty result
    // as it is.
    const Case cases[]{{"1.5 s", tone(24000), AsrModelVersion::v3, 0.8f},
                       {"silence", std::vector<float>(48000, 0.001f), AsrModelVersion::v3, 0.8f},
                       {"v2", tone(48000), AsrModelVersion::v2, 0.8f},
                       {"doubtful", tone(48000), AsrModelVersion::v3, 0.69f}};
    for (const Case& c : cases) {
        const float p = c.probability;
        // The blank is taken from the case's version, so the script's no-emission steps stay blank
        // for the v2 models too.
        const auto versionBlank = static_cast<int32_t>(c.version.blankId());
        Recogniser other(
            [p, versionBlank](int64_t value, int64_t) {
                // Subtracting 997 maps 1002 to token 5 and 1003 to token 6, the same words as in
                // the recovered case.
                if (value == 1002 || value == 1003) return JointStep{static_cast<int32_t>(value - 997), p, 1};
                return JointStep{versionBlank, 1, 1};
            },
            FrontEnd::Encoder::normal, c.version);
        EXPECT_EQ(other.manager->transcribe(c.audio, other.state).text, "") << c.name;
    }
}

TEST(AsrManagerTests, TranscribesWavFilesAndPassesReadErrorsOn) {
    quillet::test::TempDir dir;
    Recogniser r(helloWorld);
    quillet::test::writeWavFile(dir / "speech.wav", 16000, 1, tone(48000));
    EXPECT_EQ(r.manager->transcribeFile(dir / "speech.wav", r.state).text, "Hello world");

    // A text file under a .wav name and a missing file must both fail with some exception rather
    // than return an empty result.
    std::ofstream(dir / "broken.wav") << "not audio at all";
    EXPECT_THROW(r.manager->transcribeFile(dir / "broken.wav", r.state), std::exception);
    EXPECT_THROW(r.manager->transcribeFile(dir / "missing.wav", r.state), std::exception);
}

// Files past the streaming threshold, and any file given to transcribeDiskBacked, are converted to a
// temporary sample file for the chunked road; that file is gone afterwards.
TEST(AsrManagerTests, DiskBackedRoadTakesFilesOfAnyLength) {
    quillet::test::TempDir dir;
    std::filesystem::create_directory(dir / "tmp");
    quillet::test::ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    const framecoded::Models coded;
    AsrManager manager(frameCodedConfig(), coded.models);
    TdtDecoderState state(2);
    // At 1280 samples per frame, 376 frames are 481280 samples (30.08 s) and 120 frames are 153600
    // samples (9.6 s).
    for (const int64_t frames : {int64_t{376}, int64_t{120}}) {  // 30.08 s, past the threshold; 9.6 s
        SCOPED_TRACE(frames);
        const std::vector<int64_t> ids = framecoded::idSequence(frames);
        quillet::test::writeWavFile(dir / "coded.wav", 16000, 1, framecoded::audioFor(ids), true);
        const std::string expected = manager.convertTokensToText(ids);
        EXPECT_EQ(manager.transcribeDiskBacked(dir / "coded.wav", state).text, expected);
        if (frames == 376) {
            EXPECT_EQ(manager.transcribeFile(dir / "coded.wav", state).text, expected);
        }
        // TMPDIR points into the test folder, so an empty folder shows the temporary sample file
        // was removed.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    }
    // 4799 samples are too short on the disk-backed road as well, and the temporary folder must
    // still be empty after that failure.
    quillet::test::writeWavFile(dir / "short.wav", 16000, 1, tone(4799));
    expectASRError([&] { manager.transcribeDiskBacked(dir / "short.wav", state); },
                   ASRError::Kind::invalidAudioData);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    AsrManager empty;
    expectASRError([&] { empty.transcribeDiskBacked(dir / "short.wav", state); },
                   ASRError::Kind::notInitialized);
}

TEST(AsrManagerTests, TextTimingsAndConfidence) {
    Recogniser r(helloWorld);
    const AsrManager& m = *r.manager;
    EXPECT_EQ(m.convertTokensToText({}), "");
    // Id 99 has no vocabulary entry and adds nothing to the text. The other pieces join as "Hello
    // world".
    EXPECT_EQ(m.convertTokensToText({5, 99, 6, 7}), "Hello world");

    EXPECT_FLOAT_EQ(m.calculateConfidence(3, true, {0.9f, 0.9f, 0.9f}), 0.1f);
    EXPECT_FLOAT_EQ(m.calculateConfidence(3, false, {0.05f, 0.05f, 0.05f}), 0.1f);
    EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {0.9f, 1.3f}), 1.0f);
    // The mean probability is checked against three tokens in different ways: with every value at
    // 0.9 and the flag set, with every value at 0.05, with a 1.3 among the values, and with only
    // one probability given for two tokens. The results are 0.1, 0.1, 1.0 and 0.5.
    EXPECT_FLOAT_EQ(m.calculateConfidence(2, false, {0.9f}), 0.5f);

    struct Case {
        const char* name;
        std::optional<std::string> delay;
        std::vector<int64_t> ids, frames, durations;
        std::vector<std::pair<double, double>> spans;
    };
    // Frames are 0.08 s, and by default a token starts one frame early, so frame 10 gives 0.72.
    // With no durations, a token ends where the next one starts, or after one frame if it is the
    // last. A duration of 3 gives 0.72 + 0.24 = 0.96, and a duration of 0 runs to the next start.
    // Frame 0 is not moved below zero. A delay of "0" gives 0.80 and "-2" gives 0.96, while "soon"
    // and "" keep the default one frame. Unsorted input comes back ordered by frame.
    const Case cases[]{
        {"no durations", std::nullopt, {5, 6}, {10, 12}, {}, {{0.72, 0.88}, {0.88, 0.96}}},
        {"frame zero", std::nullopt, {5}, {0}, {}, {{0.0, 0.08}}},
        {"durations",
         std::nullopt,
         {5, 6, 7},
         {10, 12, 20},
         {3, 0, 0},
         {{0.72, 0.96}, {0.88, 1.52}, {1.52, 1.60}}},
        {"delay zero", "0", {5}, {10}, {}, {{0.80, 0.88}}},
        {"delay minus two", "-2", {5}, {10}, {}, {{0.96, 1.04}}},
        {"delay word", "soon", {5}, {10}, {}, {{0.72, 0.80}}},
        {"delay empty", "", {5}, {10}, {}, {{0.72, 0.80}}},
        {"unsorted",
         std::nullopt,
         {6, 5, 7},
         {12, 10, 10},
         {},
         {{0.72, 0.72 + 0.08}, {0.72, 0.88}, {0.88, 0.96}}},
    };
    for (const Case& c : cases) {
        // Setting TDT_EMISSION_DELAY_FRAMES for each case changes the start shift that
        // `createTokenTimings` applies.
        quillet::test::ScopedEnv env("TDT_EMISSION_DELAY_FRAMES", c.delay);
        const std::vector<float> confidences(c.ids.size(), 0.5f);
        const auto timings = m.createTokenTimings(c.ids, c.frames, confidences, c.durations);
        ASSERT_EQ(timings.size(), c.spans.size()) << c.name;
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9) << c.name << " " << i;
        }
    }
    const auto sorted = m.createTokenTimings({6, 5, 99}, {12, 10, 10}, {0.1f, 0.2f, 0.3f}, {});
    ASSERT_EQ(sorted.size(), 3u);
    // At equal frames, the input order is kept. An id with no vocabulary entry is shown as
    // "token_" followed by the id.
    EXPECT_EQ(sorted[0].token, " Hello");  // equal frames keep their order
    EXPECT_EQ(sorted[1].token, "token_99");
    EXPECT_EQ(sorted[2].token, " wor");
    // If the number of frames does not match the number of ids, no timings are produced.
    EXPECT_TRUE(m.createTokenTimings({5, 6}, {1}, {0.5f, 0.5f}, {}).empty());
}

TEST(AsrManagerTests, RemovesTokensThatRepeatThePreviousWindow) {
    const AsrManager manager;
    struct Case {
        const char* name;
        std::vector<int64_t> previous, current;
        std::optional<std::vector<int64_t>> previousFrames, currentFrames;
        std::vector<int64_t> deduped;
        int64_t removed;
    };
    // Token 7883 is ".". In "bounded search", the match 3, 4 starts at the second current token,
    // so that token and the match are removed, three tokens in all. When both frame lists are
    // given and the overlap lies too far apart in time, nothing is removed. A frame list of the
    // wrong length counts as absent. A single previous token, or none, removes nothing.
    const std::vector<Case> cases{
        {"exact overlap", {5, 7, 9}, {7, 9, 11}, std::nullopt, std::nullopt, {11}, 2},
        {"carried punctuation", {5, 7883}, {7883, 11, 12}, std::nullopt, std::nullopt, {11, 12}, 1},
        {"bounded search", {1, 2, 3, 4}, {9, 3, 4, 8}, std::nullopt, std::nullopt, {8}, 3},
        {"too far apart",
         {5, 7, 9},
         {7, 9, 11},
         std::vector<int64_t>{0, 10, 20},
         std::vector<int64_t>{40, 50, 60},
         {7, 9, 11},
         0},
        {"wrong-length frames are unknown",
         {5, 7, 9},
         {7, 9, 11},
         std::vector<int64_t>{0},
         std::nullopt,
         {11},
         2},
        {"single previous token", {7}, {7, 9}, std::nullopt, std::nullopt, {7, 9}, 0},
        {"empty previous", {}, {7, 9}, std::nullopt, std::nullopt, {7, 9}, 0},
    };
    for (const Case& c : cases) {
        const auto result = manager.removeDuplicateTokenSequence(c.previous, c.current, 12, c.previousFrames,
                                                                 c.currentFrames, 25, std::nullopt);
        EXPECT_EQ(result.deduped, c.deduped) << c.name;
        EXPECT_EQ(result.removedCount, c.removed) << c.name;
    }
}

TEST(AsrManagerTests, StreamingWindowContinuesFromTheLastWordWithoutRepeatingIt) {
    // This adds a second "Hello" at frame 12, after the scripted "Hello world", so the next window
    // has something new beyond the repeat.
    const auto script = [](int64_t frame, int64_t previous) {
        if (frame == 12) return JointStep{5, 0.6f, 1};  // "Hello" once more, later on
        return helloWorld(frame, previous);
    };
    Recogniser r(script);

    // A first window: the caller's state is used as it is, frames are the window's own.
    const MultiArray hidden = r.state.hiddenState;
    // With no previous tokens, the caller's decoder state is used in place; the same hidden array
    // shows it was not replaced.
    const auto first = r.manager->transcribeChunk(tone(48000), r.state, {}, std::nullopt, 1000, false);
    EXPECT_EQ(first.tokens, (std::vector<int64_t>{5, 6, 7, 5}));
    EXPECT_EQ(first.timestamps, (std::vector<int64_t>{2, 3, 4, 12}));
    EXPECT_EQ(first.droppedPreviousTokens, 0);
    EXPECT_TRUE(r.state.hiddenState.isSameArray(hidden));

    // The next window hears "Hello world" again from the previous trailing word on: only what is new
    // comes back, still in window frames, and the state is a fresh one.
    const auto next = r.manager->transcribeChunk(tone(48000), r.state, {5, 6, 7},
                                                 std::vector<int64_t>{1002, 1003, 1004}, 1000, false);
    EXPECT_EQ(next.tokens, (std::vector<int64_t>{5}));
    EXPECT_EQ(next.timestamps, (std::vector<int64_t>{12}));
    EXPECT_EQ(next.confidences, (std::vector<float>{0.6f}));
    EXPECT_EQ(next.droppedPreviousTokens, 0);
    EXPECT_FALSE(r.state.hiddenState.isSameArray(hidden));

    // Previous pieces whose only word start is the first: no seam work, plain overlap removal.
    const auto plain =
        r.manager->transcribeChunk(tone(48000), r.state, {5}, std::vector<int64_t>{1002}, 1000, false);
    EXPECT_EQ(plain.tokens, (std::vector<int64_t>{5, 6, 7, 5}));
}

// Callers on several threads share one recogniser, each with its own decoder state, while another
// thread installs the models again and reads what is installed.
TEST(AsrManagerTests, ServesSeveralThreadsAtOnce) {
    Recogniser r(helloWorld);
    const AsrModels models = r.models();
    std::atomic<int> correct{0};
    std::vector<std::thread> callers;
    // Four callers transcribe five times each, every time with a fresh state, so exactly 20
    // correct results are expected.
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                TdtDecoderState state(2);
                if (r.manager->transcribe(tone(48000), state).text == "Hello world") ++correct;
            }
        });
    }
    // Models are reinstalled 20 times while the callers transcribe. Each reinstall must leave the
    // manager available with its four vocabulary entries.
    callers.emplace_back([&] {
        for (int k = 0; k < 20; ++k) {
            r.manager->loadModels(models);
            EXPECT_TRUE(r.manager->isAvailable());
            EXPECT_EQ(r.manager->vocabulary().size(), 4u);
        }
    });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(correct.load(), 20);
}

TEST(AsrManagerTests, ZeroSampleRateAndEmptyLengthOutputsAreClearErrors) {
    Recogniser r(helloWorld);
    AsrModels models;
    models.preprocessor = r.frontEnd.preprocessor;
    models.encoder = r.frontEnd.encoder;
    models.decoder = r.networks.decoder;
    models.joint = r.networks.joint;
    // A sample rate of 0 is caught as a processing failure that names the rate.
    AsrManager zeroRate(ASRConfig(0), models);
    expectASRError([&] { zeroRate.transcribe(tone(16000), r.state); }, ASRError::Kind::processingFailed,
                   "Invalid sample rate: 0");

    // An encoder whose length output holds no element at all.
    ModelDescription description = r.frontEnd.encoder->description();
    // The length output keeps its name but holds no elements, which the manager reports as an
    // empty encoder output length.
    description.outputs.back().shape = {0};
    models.encoder = FunctionModel::make(description, [](const FeatureProvider& inputs, ModelState*) {
        const int64_t frames = (inputs.multiArray("mel").shape()[2] + 7) / 8;
        return FeatureProvider{{"encoder", MultiArray({1, 1024, frames}, DataType::float32)},
                               {"encoder_length", MultiArray({0}, DataType::int32)}};
    });
    AsrManager empty(ASRConfig::defaults(), models);
    expectASRError([&] { empty.transcribe(tone(16000), r.state); }, ASRError::Kind::processingFailed,
                   "Empty encoder output length");
}
