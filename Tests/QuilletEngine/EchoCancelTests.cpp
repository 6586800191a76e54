/*
 * Runs echo cancellation over a microphone track and a far-end reference, given lag points that
 * Echo::lagPoints finds or the test writes by hand. Echo::cancel streams the cleaned microphone to
 * a callback in pieces and returns a Result with lag, reduction and points. Echo::clean returns
 * the cleaned track and also writes it as a WAV. The tests check that the output always has the
 * microphone's length and stays finite for empty, mismatched or non-finite input. They also check
 * that a read error stops the run, and that only the WAV is clamped to full scale.
 */
#include "QuilletEngine/Echo.hpp"

#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/EchoScene.hpp"
#include "QuilletEngine/SampleFile.hpp"
#include "QuilletEngine/Support/EchoInMemory.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace quillet {
namespace {

// Keeps the concatenated output and the size of each piece, so the tests can check both the
// content and how it was split.
struct Emitted {
    std::vector<float> samples;
    std::vector<std::size_t> pieces;
};

// Wraps both vectors as tracks, passes them to Echo::cancel, and copies the Result out only when a
// pointer is given.
Emitted run(const std::vector<float>& mic, const std::vector<float>& reference, const std::vector<Echo::LagPoint>& points,
            Echo::Result* result = nullptr) {
    Emitted e;
    const Echo::Result r = Echo::cancel(test::track(mic), test::track(reference), points, [&](const std::vector<float>& piece) {
        e.pieces.push_back(piece.size());
        e.samples.insert(e.samples.end(), piece.begin(), piece.end());
    });
    if (result != nullptr) *result = r;
    return e;
}

bool allFinite(const std::vector<float>& x) {
    return std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
}

TEST(EchoClean, TakesTheRoomsEchoOutOfAFarEndCall) {
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 1);
    const test::EchoCleaned cleaned = test::cleanInMemory(scene.mic, scene.far);

    ASSERT_TRUE(cleaned.result.lagMs.has_value());
    EXPECT_NEAR(*cleaned.result.lagMs, 120.0, 1.0);
    EXPECT_FALSE(cleaned.result.points.empty());
    ASSERT_EQ(cleaned.samples.size(), scene.mic.size());
    EXPECT_TRUE(allFinite(cleaned.samples));
    // One decimal, and in line with what the echo actually lost.
    EXPECT_DOUBLE_EQ(cleaned.result.reductionDb, std::round(cleaned.result.reductionDb * 10.0) / 10.0);
    EXPECT_GT(cleaned.result.reductionDb, 25.0);
    EXPECT_GT(test::erleDb(scene, cleaned.samples), 20.0);
    // The person in the room is still there at about their level.
    EXPECT_NEAR(test::nearLevelDb(scene, cleaned.samples), 0.0, 1.5);
}

TEST(EchoCancel, EmitsExactlyTheMicrophonesLengthInLargePieces) {
    // A silent reference leaves the filter at zero and the gains at 1, so the output is the input: the
    // first block shaded by the window, every later block back in place.
    const std::vector<Echo::LagPoint> points = {{8000, 0, 0.9f}};
    // The lengths sit on and around the 256 and 512 boundaries, plus longer runs that end partway
    // through a piece.
    for (std::size_t length : {1, 255, 256, 257, 511, 512, 768, 16384, 16384 + 300, 16000 * 3 + 17}) {
        const std::vector<float> mic = test::whiteNoise(length, 50 + length, 0.2);
        const std::vector<float> reference(length, 0.0f);
        Echo::Result result;
        const Emitted e = run(mic, reference, points, &result);
        ASSERT_EQ(e.samples.size(), length);
        // Every piece except the last holds at least 16000 samples.
        for (std::size_t i = 0; i + 1 < e.pieces.size(); ++i) EXPECT_GE(e.pieces[i], 16000u) << length;
        // From 512 samples on, the first 256 come out scaled by the squared sine window: at i = 0
        // the weight is about 9.4e-6, and at i = 255 it is about 1. Shorter inputs come back
        // untouched.
        const std::size_t shaded = length >= 512 ? 256 : 0;
        for (std::size_t i = 0; i < length; ++i) {
            float expected = mic[i];
            if (i < shaded) {
                const double w = std::sin((static_cast<double>(i) + 0.5) * std::numbers::pi / 512);
                expected = static_cast<float>(mic[i] * w * w);
            }
            ASSERT_NEAR(e.samples[i], expected, 1e-5f) << length << " at " << i;
        }
        EXPECT_EQ(result.reductionDb, 0.0);
        // With a zero lag in the only point, the reported lag is 0 ms.
        EXPECT_EQ(result.lagMs, 0.0);
    }
}

TEST(EchoCancel, WithoutPointsOrSamplesNothingIsDone) {
    const std::vector<float> mic = test::whiteNoise(100000, 60, 0.2);
    Echo::Result result;
    // With no points, the microphone passes through unchanged, no lag is reported, and no points
    // are returned.
    const Emitted passed = run(mic, mic, {}, &result);
    EXPECT_EQ(passed.samples, mic);
    EXPECT_FALSE(result.lagMs.has_value());
    EXPECT_EQ(result.reductionDb, 0.0);
    EXPECT_TRUE(result.points.empty());

    // An empty microphone emits nothing and never calls the callback, yet the point's lag of 160
    // is still reported, as 10 ms, which matches 160 samples at 16 kHz.
    const Emitted empty = run({}, mic, {{8000, 160, 0.9f}}, &result);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_TRUE(empty.pieces.empty());
    EXPECT_EQ(result.reductionDb, 0.0);
    EXPECT_EQ(result.lagMs, 10.0);
}

TEST(EchoClean, BadTracksGiveAFiniteTrackOfTheMicrophonesLength) {
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 4);
    const std::vector<float> half(scene.far.begin(), scene.far.begin() + static_cast<std::ptrdiff_t>(scene.far.size() / 2));
    const std::vector<float> halfMic(scene.mic.begin(), scene.mic.begin() + static_cast<std::ptrdiff_t>(scene.mic.size() / 2));
    const std::vector<float> silence(scene.mic.size(), 0.0f);
    // The reference at the wrong rate: every other sample, as if a 32 kHz track were read as 16 kHz.
    std::vector<float> wrongRate;
    // Every other sample of the far end, so the reference runs at twice the speed of the
    // microphone.
    for (std::size_t i = 0; i < scene.far.size(); i += 2) wrongRate.push_back(scene.far[i]);
    std::vector<float> poisoned = scene.mic;
    std::vector<float> poisonedReference = scene.far;
    // Every 9973 samples from 40000, the microphone gets a NaN and an infinity, and the reference
    // gets negative infinity, NaN and a huge finite value 500 samples later.
    for (std::size_t i = 40000; i < poisoned.size(); i += 9973) {
        poisoned[i] = std::numeric_limits<float>::quiet_NaN();
        poisoned[i + 1] = std::numeric_limits<float>::infinity();
        poisonedReference[i + 500] = -std::numeric_limits<float>::infinity();
        poisonedReference[i + 501] = std::numeric_limits<float>::quiet_NaN();
        poisonedReference[i + 502] = 3e38f;
    }
    struct Case {
        const char* name;
        const std::vector<float>& mic;
        const std::vector<float>& reference;
    } cases[] = {
        {"empty microphone", std::vector<float>{}, scene.far},
        {"empty reference", scene.mic, std::vector<float>{}},
        {"both empty", std::vector<float>{}, std::vector<float>{}},
        {"reference half as long", scene.mic, half},
        {"microphone half as long", halfMic, scene.far},
        {"silent microphone", silence, scene.far},
        {"silent reference", scene.mic, silence},
        {"reference at another rate", scene.mic, wrongRate},
        {"non-finite samples on both sides", poisoned, poisonedReference},
    };
    for (const Case& c : cases) {
        test::EchoCleaned cleaned;
        ASSERT_NO_THROW(cleaned = test::cleanInMemory(c.mic, c.reference)) << c.name;
        EXPECT_EQ(cleaned.samples.size(), c.mic.size()) << c.name;
        EXPECT_TRUE(allFinite(cleaned.samples)) << c.name;
        EXPECT_TRUE(std::isfinite(cleaned.result.reductionDb)) << c.name;
        // When no lag points were found, no lag and zero reduction must be reported.
        if (cleaned.result.points.empty()) {
            EXPECT_FALSE(cleaned.result.lagMs.has_value()) << c.name;
            EXPECT_EQ(cleaned.result.reductionDb, 0.0) << c.name;
        }
    }
}

TEST(EchoClean, PoisonedSamplesDoNotStopTheCancelling) {
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 1);
    std::vector<float> reference = scene.far;
    // A single NaN three seconds into the reference must cost no more than 3 dB of echo loss
    // compared with the clean run.
    reference[16000 * 3] = std::numeric_limits<float>::quiet_NaN();
    const test::EchoCleaned clean = test::cleanInMemory(scene.mic, scene.far);
    const test::EchoCleaned poisoned = test::cleanInMemory(scene.mic, reference);
    EXPECT_NEAR(test::erleDb(scene, poisoned.samples), test::erleDb(scene, clean.samples), 3.0);
}

// Reads fine up to a point, then fails, as a temporary file can.
struct BreakingSource : vocalith::ArrayAudioSampleSource {
    BreakingSource(std::vector<float> samples, std::int64_t breakAt)
        : ArrayAudioSampleSource(std::move(samples)), breakAt(breakAt) {}
    std::int64_t breakAt;
    // Any read that reaches past breakAt throws, so reads before that point succeed and the first
    // read across it fails.
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        if (offset + count > breakAt) throw std::runtime_error("Could not read temporary audio: I/O error");
        ArrayAudioSampleSource::copySamples(destination, offset, count);
    }
};

TEST(EchoCancel, AFailedReadEndsTheCleanUp) {
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 1);
    const BreakingSource mic{scene.mic, 100000};
    const BreakingSource reference{scene.far, 150000};
    // A lag of 1920 samples is 120 ms at 16 kHz, the echo delay of the scene.
    const std::vector<Echo::LagPoint> points = {{80000, 1920, 0.8f}};
    std::size_t emitted = 0;
    auto count = [&](const std::vector<float>& piece) { emitted += piece.size(); };
    // The microphone breaks at sample 100000, so the error propagates out of cancel after fewer
    // samples than the track holds have been emitted.
    EXPECT_THROW(Echo::cancel(mic, test::track(scene.far), points, count), std::runtime_error);
    EXPECT_LT(emitted, scene.mic.size());
    // A failing reference read propagates the same way.
    EXPECT_THROW(Echo::cancel(test::track(scene.mic), reference, points, count), std::runtime_error);
}

std::shared_ptr<SampleFile> sampleFile(const std::vector<float>& samples) {
    auto file = std::make_shared<SampleFile>();
    file->append(samples);
    return file;
}

std::vector<float> allSamples(const SampleFile& file) {
    std::vector<float> x(static_cast<std::size_t>(file.sampleCount()));
    file.copySamples(x.data(), 0, file.sampleCount());
    return x;
}

TEST(EchoClean, WritesTheWavClampedAndKeepsTheTrackUnclamped) {
    test::TempDir dir;
    test::EchoScene scene = test::makeScene(20.0, 120.0, 2);
    // A few samples beyond full scale, which only the WAV file may clip.
    for (std::size_t i = 40000; i < 40100; ++i) scene.mic[i] = 3.0f;
    const auto mic = sampleFile(scene.mic);
    const auto reference = sampleFile(scene.far);
    const auto points = Echo::lagPoints(*mic, *reference);
    ASSERT_FALSE(points.empty());

    const Echo::CleanedFile cleaned = Echo::clean(mic, reference, points, dir / "clean.wav");
    const Emitted expected = run(scene.mic, scene.far, points);
    // With points, clean returns a new track whose samples match exactly what cancel streams for
    // the same input.
    ASSERT_NE(cleaned.track, mic);
    EXPECT_EQ(allSamples(*cleaned.track), expected.samples);
    EXPECT_GT(*std::max_element(expected.samples.begin(), expected.samples.end()), 1.5f);
    EXPECT_EQ(cleaned.result.points.size(), points.size());
    ASSERT_TRUE(cleaned.result.lagMs.has_value());
    EXPECT_NEAR(*cleaned.result.lagMs, 120.0, 1.0);

    const std::vector<float> wav = Audio::monoSamples(dir / "clean.wav");
    ASSERT_EQ(wav.size(), expected.samples.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < wav.size(); ++i) {
        // Each WAV sample is compared with the streamed sample clamped to [-1, 1], allowing for
        // the file's quantisation.
        worst = std::max(worst, std::abs(wav[i] - std::clamp(expected.samples[i], -1.0f, 1.0f)));
    }
    EXPECT_LT(worst, 1e-4f);

    // Without points the microphone itself comes back and the WAV is a copy of it.
    const Echo::CleanedFile copied = Echo::clean(mic, reference, {}, dir / "copy.wav");
    // With no points, clean hands back the microphone's own SampleFile rather than a copy of it.
    EXPECT_EQ(copied.track, mic);
    EXPECT_FALSE(copied.result.lagMs.has_value());
    EXPECT_EQ(copied.result.reductionDb, 0.0);
    EXPECT_TRUE(copied.result.points.empty());
    const std::vector<float> copy = Audio::monoSamples(dir / "copy.wav");
    ASSERT_EQ(copy.size(), scene.mic.size());
    // Sample 40050 is one of the 3.0 samples, so in the WAV it reads as full scale.
    EXPECT_NEAR(copy[40050], 1.0f, 1e-4f);
    EXPECT_NEAR(copy[123456], scene.mic[123456], 1e-4f);
}

}  // namespace
}  // namespace quillet
