/*
 * Tests the offline delay finder between a microphone track and a reference track. contour turns a
 * track into one level value per whole hop of samples. correlate slides a window of the reference
 * contour along the microphone contour over a range of lags. lagPoints returns time-stamped lags
 * in samples, which consistent filters against their neighbours and median summarises, and
 * Result::lag reads a lag in seconds for a time in seconds. Tracks come from synthetic scenes with
 * known delays, and a source whose reads throw checks that errors reach the caller.
 */
#include "QuilletEngine/Echo.hpp"

#include "QuilletEngine/EchoScene.hpp"
#include "QuilletEngine/Support/EchoInMemory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillet {
namespace {

using Echo::LagPoint;

// A sample source whose reads fail, as a temporary file can.
struct FailingSource : vocalith::AudioSampleSource {
    // Reports count samples but throws on every read, so any attempt to read it fails.
    explicit FailingSource(std::int64_t count) : count(count) {}
    std::int64_t count;
    std::int64_t sampleCount() const override { return count; }
    void copySamples(float*, std::int64_t, std::int64_t) const override {
        throw std::runtime_error("Could not read temporary audio: I/O error");
    }
};

TEST(EchoContour, OnePointPerWholeHopAndBlindToLevel) {
    // Never silent: near the 1e-5 floor the log level does depend on it.
    std::vector<float> quiet = test::whiteNoise(48000, 21, 0.05);
    // The gain swings between 0.2 and 2.2 with a period of about 1885 samples (2π·300), so the
    // level moves but never reaches zero.
    for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] *= static_cast<float>(1.2 + std::sin(static_cast<double>(i) / 300.0));
    std::vector<float> loud = quiet;
    for (float& v : loud) v *= 10.0f;
    // 3 s plus 15 samples: the incomplete last hop is dropped.
    std::vector<float> longer = quiet;
    longer.resize(longer.size() + 15, 0.3f);

    // 48000 samples at a hop of 16 give 3000 points.
    const std::vector<float> a = Echo::contour(test::track(quiet), 16);
    const std::vector<float> b = Echo::contour(test::track(loud), 16);
    ASSERT_EQ(a.size(), 3000u);
    EXPECT_EQ(Echo::contour(test::track(longer), 16).size(), 3000u);
    EXPECT_EQ(Echo::contour(test::track(std::vector<float>(15, 1.0f)), 16).size(), 0u);
    // A hop of zero gives an empty contour.
    EXPECT_TRUE(Echo::contour(test::track(quiet), 0).empty());
    // Scaling by ten moves each point by at most 2e-3, so the contour does not follow absolute
    // level.
    for (std::size_t p = 0; p < a.size(); ++p) ASSERT_NEAR(a[p], b[p], 2e-3f) << p;
    // The level's rises and falls are kept.
    EXPECT_GT(*std::max_element(a.begin(), a.end()) - *std::min_element(a.begin(), a.end()), 0.5f);
}

TEST(EchoCorrelate, FindsTheShiftOfAWindow) {
    const std::vector<float> reference = Echo::contour(test::track(test::speechLike(20.0, {{0.2, 19.8}}, 22, 0.1)), 16);
    std::vector<float> mic(reference.size(), 0.0f);
    // The microphone contour is the reference contour delayed by 37 points, with zeros before it.
    for (std::size_t p = 37; p < mic.size(); ++p) mic[p] = reference[p - 37];
    const std::span<const float> window(reference.data() + 5000, 10000);

    // The window starts at contour index 5000; lag 37 puts it at 5037 in the microphone contour,
    // where it matches exactly, hence a score of 1.
    const auto r = Echo::correlate(mic, window, 5000, -1000, 4000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lag, 37);
    EXPECT_NEAR(r->score, 1.0f, 1e-4f);

    // A range reaching past the end is cut where the window stops fitting.
    const auto cut = Echo::correlate(mic, window, 5000, -100, 6000);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->lag, 37);
}

TEST(EchoCorrelate, AnswersNothingWhenNoAlignmentFits) {
    const std::vector<float> reference = Echo::contour(test::track(test::speechLike(20.0, {{0.2, 19.8}}, 23, 0.1)), 16);
    std::vector<float> negated = reference;
    for (float& v : negated) v = -v;
    const std::span<const float> window(reference.data() + 5000, 10000);
    struct Case {
        const char* name;
        std::span<const float> mic;
        std::int64_t at, lo, hi;
    } cases[] = {
        {"starts before the microphone contour", reference, 5000, -5001, 100},
        {"window past the end for every lag", reference, 5000, 5001, 6000},
        {"empty range", reference, 5000, 10, 9},
        {"only negative correlation", negated, 5000, -10, 10},
    };
    // The contour has 20000 points. Lag -5001 would place the window at -1, and unlike the high
    // end this rejects the whole range, even though lag 0 would match. Lag 5001 puts the window's
    // end at 20001. A low bound of 10 above a high bound of 9 is an empty range. A negated contour
    // correlates only negatively, which counts as no match.
    for (const Case& c : cases) EXPECT_FALSE(Echo::correlate(c.mic, window, c.at, c.lo, c.hi).has_value()) << c.name;
}

TEST(EchoLagPoints, MeasuresTheKnownDelayOfTheRoom) {
    for (double delayMs : {40.0, 120.0, 700.0}) {
        // Delays of 40, 120 and 700 ms are 640, 1920 and 11200 samples at 16 kHz.
        const test::EchoScene scene = test::makeScene(20.0, delayMs, 2);
        const std::vector<LagPoint> points = Echo::lagPoints(test::track(scene.mic), test::track(scene.far));
        ASSERT_GE(points.size(), 2u) << delayMs;
        for (const LagPoint& p : points) {
            // One contour point (1 ms) of slack: the room's reflections come after the direct sound.
            EXPECT_NEAR(static_cast<double>(p.lag), static_cast<double>(scene.delay), 16.0) << delayMs << " ms at " << p.at;
            // Lags are whole contour hops, that is, multiples of 16 samples.
            EXPECT_EQ(p.lag % 16, 0);
            EXPECT_GE(p.score, 0.2f);
        }
        // Points come back in strictly increasing time.
        for (std::size_t i = 1; i < points.size(); ++i) EXPECT_GT(points[i].at, points[i - 1].at);
    }
}

TEST(EchoLagPoints, FindsAMicrophoneThatRunsAheadOfTheReference) {
    const std::vector<float> far = test::speechLike(20.0, {{0.2, 19.8}}, 24, 0.1);
    std::vector<float> mic(far.size(), 0.0f);
    // mic[i] takes far[i + 3200], so the microphone hears everything 3200 samples (200 ms, exactly
    // 200 hops) early: a negative lag.
    for (std::size_t i = 0; i + 3200 < far.size(); ++i) mic[i] = 0.5f * far[i + 3200];
    const std::vector<LagPoint> points = Echo::lagPoints(test::track(mic), test::track(far));
    ASSERT_FALSE(points.empty());
    for (const LagPoint& p : points) EXPECT_EQ(p.lag, -3200);
}

TEST(EchoLagPoints, ShortQuietOrSteadyTracksGiveNoPoints) {
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 3);
    const std::vector<float> shortMic(scene.mic.begin(), scene.mic.begin() + 2047);
    const std::vector<float> shortReference(scene.far.begin(), scene.far.begin() + 2047);
    // 79999 samples is one short of 5 s at 16 kHz.
    const std::vector<float> reference5s(scene.far.begin(), scene.far.begin() + 79999);
    const std::vector<float> silence(scene.far.size(), 0.0f);
    std::vector<float> tone(scene.far.size());
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    struct Case {
        const char* name;
        const std::vector<float>& mic;
        const std::vector<float>& reference;
    } cases[] = {
        {"2047-sample microphone", shortMic, scene.far},
        {"2047-sample reference", scene.mic, shortReference},
        {"reference under 5 s", scene.mic, reference5s},
        {"silent reference", scene.mic, silence},
        {"steady tone as reference", scene.mic, tone},
        {"silent microphone", silence, scene.far},
        {"empty microphone", std::vector<float>{}, scene.far},
    };
    // Each of these cases gives an empty list rather than an error.
    for (const Case& c : cases) EXPECT_TRUE(Echo::lagPoints(test::track(c.mic), test::track(c.reference)).empty()) << c.name;
}

TEST(EchoLagPoints, AFailedReadPassesThrough) {
    const std::vector<float> reference(200000, 0.1f);
    // The exception from copySamples must reach the caller as a std::runtime_error.
    EXPECT_THROW(Echo::lagPoints(FailingSource(200000), test::track(reference)), std::runtime_error);
}

TEST(EchoConsistent, DropsPointsThatDisagreeWithTheirMinute) {
    // Three neighbours within 60 s: the median is 1000, so 1000 + 1280 stays and 1000 + 1281 goes.
    const std::vector<LagPoint> near = {{100000, 1000, 0.5f}, {200000, 1000, 0.5f}, {300000, 2280, 0.5f}};
    EXPECT_EQ(Echo::consistent(near).size(), 3u);
    const std::vector<LagPoint> far = {{100000, 1000, 0.5f}, {200000, 1000, 0.5f}, {300000, 2281, 0.5f}};
    const std::vector<LagPoint> kept = Echo::consistent(far);
    ASSERT_EQ(kept.size(), 2u);
    // The third point is dropped and the first two keep their order; the 1280-sample tolerance is
    // 80 ms at 16 kHz.
    EXPECT_EQ(kept[1].at, 200000);

    // Fewer than three within 60 s: the score decides, 0.35 being enough.
    const std::vector<LagPoint> lonely = {{0, 0, 0.35f}, {2000000, 0, 0.3499f}, {4000000, 48000, 0.9f}};
    // The points lie 2000000 samples (125 s) apart, so none has neighbours. A score of 0.35 passes
    // and 0.3499 fails, while 0.9 passes despite its lag of 48000.
    const std::vector<LagPoint> survivors = Echo::consistent(lonely);
    ASSERT_EQ(survivors.size(), 2u);
    EXPECT_EQ(survivors[0].at, 0);
    EXPECT_EQ(survivors[1].at, 4000000);
}

TEST(EchoMedian, IsTheUpperMiddleValue) {
    EXPECT_FALSE(Echo::median({}).has_value());
    EXPECT_EQ(Echo::median({5}), 5);
    // Sorted, the values are 10, 20, 30, 40; the upper of the two middle values, at index 2, is
    // 30.
    EXPECT_EQ(Echo::median({40, 10, 30, 20}), 30);
    // With an odd count it is simply the middle value, 16.
    EXPECT_EQ(Echo::median({-16, 48, 16}), 16);
}

TEST(EchoResultLag, InterpolatesGlidesAndStepsAtJumps) {
    Echo::Result glide;
    // Times and lags are in samples, while lag() takes and returns seconds: 1600 / 16000 gives 0.1
    // s at 1 s.
    glide.points = {{16000, 1600, 0.5f}, {32000, 2400, 0.5f}};  // lags 800 apart
    Echo::Result jump;
    // 801 samples apart is just over the 800 that still glides, so the lag steps at the 1.5 s
    // midpoint instead.
    jump.points = {{16000, 1600, 0.5f}, {32000, 2401, 0.5f}};  // 801 apart
    struct Case {
        const Echo::Result& result;
        double at;
        std::optional<double> lag;
    } cases[] = {
        {glide, 0.5, 0.1},                  // before the first point
        {glide, 5.0, 0.15},                 // after the last
        {glide, 1.0, 0.1},                  // exactly at the first: it and the next one
        {glide, 1.5, 2000.0 / 16000.0},     // half-way
        {jump, 1.49, 0.1},                  // before the midpoint
        {jump, 1.5, 2401.0 / 16000.0},      // at the midpoint
        {glide, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {glide, std::numeric_limits<double>::infinity(), std::nullopt},
        {Echo::Result{}, 1.0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Half-way, at 1.5 s, the glide gives (1600 + 2400) / 2 = 2000 samples, or 0.125 s;
        // non-finite times and a result with no points give no lag.
        const auto lag = c.result.lag(c.at);
        ASSERT_EQ(lag.has_value(), c.lag.has_value()) << c.at;
        if (lag) {
            EXPECT_DOUBLE_EQ(*lag, *c.lag) << c.at;
        }
    }
    // A time of 1e300 s is finite, so it still gets a lag, unlike infinity.
    EXPECT_TRUE(glide.lag(1e300).has_value());
}

}  // namespace
}  // namespace quillet
