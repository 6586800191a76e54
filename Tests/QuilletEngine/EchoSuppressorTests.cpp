/*
 * Tests the suppressor that follows the echo filter, and the meter that reports how much echo was
 * removed. push takes a 256-sample residual block and an echo-estimate block. Once a block before
 * the current one exists, push returns that earlier block, shaped by gains that gain() exposes and
 * that never go below 0.1. ReductionMeter collects microphone, cleaned and reference samples in
 * 1600-sample windows and reports a median reduction in dB.
 */
#include "QuilletEngine/Echo+ReductionMeter.hpp"
#include "QuilletEngine/Echo+Suppressor.hpp"

#include "QuilletEngine/EchoScene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillet {
namespace {

TEST(EchoSuppressor, WithoutEchoItGivesTheResidualBackOneBlockLate) {
    Echo::Suppressor suppressor;
    const std::vector<float> residual = test::whiteNoise(256 * 6, 41, 0.2);
    const std::vector<float> noEcho(256, 0.0f);
    // Nothing comes out of the first push, because the output runs one block late.
    EXPECT_FALSE(suppressor.push(std::span(residual).subspan(0, 256), noEcho).has_value());
    for (int b = 1; b < 6; ++b) {
        const auto out = suppressor.push(std::span(residual).subspan(256 * b, 256), noEcho);
        ASSERT_TRUE(out.has_value());
        for (int j = 0; j < 256; ++j) {
            const float x = residual[256 * (b - 1) + j];
            if (b == 1) {
                // The first block lacks the frame before it: it comes out as x times window^2.
                const double w = std::sin((j + 0.5) * std::numbers::pi / 512);
                ASSERT_NEAR((*out)[j], x * w * w, 1e-5) << j;
            } else {
                // Later blocks overlap-add two halves of squared sine windows, and sin² + cos² =
                // 1, so they come back unchanged.
                ASSERT_NEAR((*out)[j], x, 1e-5) << b << ":" << j;
            }
        }
    }
    // last() holds the residual block pushed most recently.
    EXPECT_EQ(suppressor.last(), std::vector<float>(residual.end() - 256, residual.end()));
}

TEST(EchoSuppressor, GainFallsWithEchoButNeverBelowATenth) {
    Echo::Suppressor suppressor;
    const std::vector<float> residual = test::whiteNoise(256 * 20, 42, 0.01);
    // An echo at rms 1.0 against a residual at 0.01 is 40 dB stronger, enough to drive every gain
    // to its floor.
    const std::vector<float> echo = test::whiteNoise(256 * 20, 43, 1.0);
    for (int b = 0; b < 20; ++b) suppressor.push(std::span(residual).subspan(256 * b, 256), std::span(echo).subspan(256 * b, 256));
    for (float g : suppressor.gain()) EXPECT_FLOAT_EQ(g, 0.1f);
}

TEST(EchoReductionMeter, MedianOverAudibleWindowsRoundedToOneDecimal) {
    const std::vector<float> reference = test::whiteNoise(1600, 44, 0.1);  // sum of squares about 16
    const std::vector<float> mic = test::whiteNoise(1600, 45, 0.1);
    auto scaled = [&](double db) {
        std::vector<float> clean = mic;
        for (float& v : clean) v = static_cast<float>(v * std::pow(10.0, -db / 20.0));
        return clean;
    };
    Echo::ReductionMeter meter;
    // An empty meter reports 0 dB.
    EXPECT_EQ(meter.reductionDb(), 0.0);
    // The windows reduce by 3, 7.26 and 30 dB; their median, 7.26, rounds to 7.3.
    meter.add(mic, scaled(3.0), reference);
    meter.add(mic, scaled(7.26), reference);
    meter.add(mic, scaled(30.0), reference);
    EXPECT_EQ(meter.reductionDb(), 7.3);

    // Windows with a faint reference or a silent microphone do not count.
    Echo::ReductionMeter ignoring;
    const std::vector<float> faintReference(1600, 0.0099f);  // sum of squares just under 0.16
    const std::vector<float> quietMic(1600, 0.000316f);     // about 0.00016
    ignoring.add(mic, scaled(10.0), faintReference);
    ignoring.add(quietMic, std::vector<float>(1600, 0.0f), reference);
    // With no window counted, the result falls back to 0 dB.
    EXPECT_EQ(ignoring.reductionDb(), 0.0);

    // Pieces of any size add up to whole windows; a silent clean track does not make infinity.
    Echo::ReductionMeter pieces;
    for (std::size_t at = 0; at < 1600; at += 100) {
        // Sixteen pieces of 100 samples fill exactly one 1600-sample window.
        pieces.add(std::span(mic).subspan(at, 100), std::vector<float>(100, 0.0f), std::span(reference).subspan(at, 100));
    }
    EXPECT_TRUE(std::isfinite(pieces.reductionDb()));
    // The all-zero clean window gives a large but finite value, over 100 dB.
    EXPECT_GT(pieces.reductionDb(), 100.0);
}

}  // namespace
}  // namespace quillet
