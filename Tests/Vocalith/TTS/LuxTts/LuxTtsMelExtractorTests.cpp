/*
 * Checks the log-mel extractor: frame counts for a range of lengths, agreement with a slow
 * reference computation, silence sitting at the log floor, and the shape of the filterbank and
 * window. The reference uses a 1024-point transform with a 256-sample hop, 513 bins, and 100
 * triangular mel bands up to 12 kHz on 24 kHz audio. These are the sizes the extractor's output
 * and filterbank are checked against.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"

using namespace vocalith;

namespace {

std::vector<float> tone(int count, double frequency, double amplitude) {
    std::vector<float> samples(count);
    for (int i = 0; i < count; ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / 24000.0) +
                                        0.05 * std::sin(2 * M_PI * 3170.0 * i / 24000.0 + 0.3));
    return samples;
}

// One frame computed the slow way: reflect-padded samples, periodic Hann window, a naive DFT and the
// filterbank's triangles evaluated directly.
std::vector<double> referenceFrame(const std::vector<float>& audio, int frame) {
    const int n = static_cast<int>(audio.size());
    const auto padded = [&](int index) {
        // The frame is centred by shifting 512 samples, half the window. Reflection skips the edge
        // sample: index −1 reads audio[1], and index n reads audio[n − 2]. This holds only while
        // audio has more than 512 samples; the 3000-sample tone qualifies.
        const int i = index - 512;
        if (i < 0) return static_cast<double>(audio[-i]);
        if (i >= n) return static_cast<double>(audio[2 * n - 2 - i]);
        return static_cast<double>(audio[i]);
    };
    std::vector<double> magnitude(513);
    for (int k = 0; k <= 512; ++k) {
        std::complex<double> sum = 0;
        for (int i = 0; i < 1024; ++i) {
            const double w = 0.5 * (1 - std::cos(2 * M_PI * i / 1024));
            sum += w * padded(frame * 256 + i) * std::polar(1.0, -2 * M_PI * k * i / 1024);
        }
        // The magnitude is used, not the power.
        magnitude[k] = std::abs(sum);
    }
    const auto hz = [](double mel) { return 700 * (std::pow(10, mel / 2595) - 1); };
    // 102 edges lie evenly on the mel scale from 0 to the mel value of 12 kHz. Band m rises from
    // edge m to edge m + 1 and falls to edge m + 2.
    const double top = 2595 * std::log10(1 + 12000.0 / 700);
    std::vector<double> row(100);
    for (int m = 0; m < 100; ++m) {
        const double lo = hz(top * m / 101), centre = hz(top * (m + 1) / 101), hi = hz(top * (m + 2) / 101);
        double energy = 0;
        for (int k = 0; k <= 512; ++k) {
            const double f = 12000.0 * k / 512;
            double weight = 0;
            if (f > lo && f <= centre)
                weight = (f - lo) / (centre - lo);
            else if (f > centre && f < hi)
                weight = (hi - f) / (hi - centre);
            energy += weight * magnitude[k];
        }
        // The 1e-7 floor keeps the log finite for bands with no energy.
        row[m] = std::log(std::max(energy, 1e-7));
    }
    return row;
}

}  // namespace

TEST(LuxTtsMelExtractorTest, FrameCounts) {
    LuxTtsMelExtractor extractor;
    struct Case {
        int samples;
        int frames;
    };
    // Every listed count fits floor((samples + 128) / 256). For example, 383 gives 511 / 256 = 1,
    // 384 gives 2, and 120000 gives 469.
    for (const Case c : {Case{0, 0}, Case{100, 0}, Case{127, 0}, Case{128, 1}, Case{383, 1}, Case{384, 2},
                         Case{120000, 469}}) {
        const int expectedFrames = c.frames;
        EXPECT_EQ(extractor.extract(std::vector<float>(c.samples, 0.1f)).size(),
                  static_cast<size_t>(expectedFrames))
            << c.samples;
        if (c.samples >= 128) {
            EXPECT_EQ(LuxTtsMelExtractor::frameCount(c.samples), expectedFrames);
        }
    }
}

TEST(LuxTtsMelExtractorTest, MatchesANaiveReference) {
    LuxTtsMelExtractor extractor;
    const auto audio = tone(3000, 440.0, 0.4);
    const auto frames = extractor.extract(audio);
    // 3000 samples give floor(3128 / 256) = 12 frames. Frames 0 and 11 reach into the reflected
    // padding, and frame 5 lies wholly inside the audio.
    ASSERT_EQ(frames.size(), 12u);
    for (const int f : {0, 5, 11}) {
        const auto expected = referenceFrame(audio, f);
        ASSERT_EQ(frames[f].size(), 100u);
        // Compared as energies: bands far below the tones hold single-precision rounding noise only.
        for (int m = 0; m < 100; ++m)
            EXPECT_NEAR(std::exp(frames[f][m]), std::exp(expected[m]), 1e-4 + 2e-3 * std::exp(expected[m]))
                << "frame " << f << " band " << m;
    }
    // Very short recordings still pad, by clamped reflection.
    const auto shortFrames = extractor.extract(tone(130, 440.0, 0.4));
    // 130 samples are fewer than the 512 padded on each side, so the reference's simple reflection
    // would not apply. Only the frame count and finite values are checked.
    ASSERT_EQ(shortFrames.size(), 1u);
    for (const float value : shortFrames[0]) EXPECT_TRUE(std::isfinite(value));
}

TEST(LuxTtsMelExtractorTest, SilenceSitsOnTheFloorAndBandsAreTriangles) {
    LuxTtsMelExtractor extractor;
    for (const auto& frame : extractor.extract(std::vector<float>(1000, 0.0f)))
        for (const float value : frame) EXPECT_NEAR(value, LuxTtsConstants::logMelFloorLog, 1e-5);
    // The flat bank is laid out band by band, so bank[0] to bank[512] are band 0's weights for
    // bins 0 to 512.
    const auto& bank = extractor.melFilterbankFlat();
    ASSERT_EQ(bank.size(), 100u * 513u);
    // Bin 0 is 0 Hz, the lower edge of band 0, and so carries no weight.
    EXPECT_EQ(bank[0], 0.0f);
    for (const float weight : bank) ASSERT_TRUE(weight >= 0.0f && weight <= 1.0f);
    // Band 0 peaks at the first edge above 0 Hz (about 20 Hz): bin 1 (23.4 Hz) is its largest weight.
    EXPECT_GT(bank[1], 0.8f);
    EXPECT_GT(bank[1], bank[2]);
    EXPECT_EQ(extractor.hannWindow().size(), 1024u);
    // The periodic Hann window starts at exactly 0.
    EXPECT_EQ(extractor.hannWindow()[0], 0.0f);
}
