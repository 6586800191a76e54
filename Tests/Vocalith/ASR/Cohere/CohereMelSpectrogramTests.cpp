/*
 * Tests for CohereMelSpectrogram against a double-precision reference that restates the feature
 * pipeline. The pipeline applies preemphasis, pads by nFFT/2 on each side, and uses a symmetric
 * Hann window centred in the frame. It then takes power spectra, applies area-normalised Slaney
 * mel filters and takes guarded logs. Each band is normalised over its valid frames, and the
 * frames after them are set to zero. Further tests cover frame counts, padOrTruncate, window
 * placement, and the errors for invalid configurations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"

namespace vocalith {
namespace {

using Matrix = std::vector<std::vector<double>>;

// Slaney mel scale: linear at 200/3 Hz per mel below 1000 Hz, so 1000 Hz is 15 mel, and
// logarithmic above it with log(6.4)/27 per mel; melToHz inverts it.
double hzToMel(double f) { return f >= 1000.0 ? 15.0 + std::log(f / 1000.0) / (std::log(6.4) / 27.0) : f / (200.0 / 3.0); }
double melToHz(double m) { return m >= 15.0 ? 1000.0 * std::exp((m - 15.0) * (std::log(6.4) / 27.0)) : m * (200.0 / 3.0); }

// The features from their definition, in double precision, with a naive DFT.
Matrix reference(const std::vector<float>& x, const CohereMelSpectrogram::Config& c) {
    const int64_t nFFT = 512, bins = nFFT / 2 + 1, n = static_cast<int64_t>(x.size());
    // nFFT/2 zeros on each side put the centre of frame t at sample t*hop.
    std::vector<double> padded(static_cast<std::size_t>(n + nFFT), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        // Preemphasis computes y[i] = x[i] - p*x[i-1], keeping the first sample as it is.
        padded[static_cast<std::size_t>(i + nFFT / 2)] =
            i == 0 ? x[0] : static_cast<double>(x[static_cast<std::size_t>(i)]) - static_cast<double>(c.preemph) * x[static_cast<std::size_t>(i - 1)];
    }
    std::vector<double> window(nFFT, 0.0);
    const int64_t offset = (nFFT - c.winLength) / 2;
    for (int64_t i = 0; i < c.winLength; ++i) {
        // Dividing by winLength-1 makes the window symmetric, with zeros at both ends.
        window[static_cast<std::size_t>(offset + i)] =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(c.winLength - 1)));
    }
    // nMels+2 edges are spaced evenly in mel from fMin to fMax, and band m uses edges m, m+1 and
    // m+2.
    std::vector<double> edges(static_cast<std::size_t>(c.nMels + 2));
    for (std::size_t j = 0; j < edges.size(); ++j) {
        edges[j] = melToHz(hzToMel(c.fMin) + static_cast<double>(j) * (hzToMel(c.fMax) - hzToMel(c.fMin)) /
                                                  static_cast<double>(c.nMels + 1));
    }
    // frames = n/hop + 1 and valid = n/hop; with the hop of 160, 16000 samples give 101 frames,
    // 100 of them valid.
    const int64_t frames = n / c.hopLength + 1, valid = n / c.hopLength;
    Matrix mel(static_cast<std::size_t>(c.nMels), std::vector<double>(static_cast<std::size_t>(frames), 0.0));
    for (int64_t t = 0; t < frames; ++t) {
        std::vector<double> power(static_cast<std::size_t>(bins));
        for (int64_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (int64_t j = 0; j < nFFT; ++j) {
                const double v = padded[static_cast<std::size_t>(t * c.hopLength + j)] * window[static_cast<std::size_t>(j)];
                // Taking j*k modulo nFFT gives the same angle with a smaller argument.
                const double angle = -2.0 * std::numbers::pi * static_cast<double>((j * k) % nFFT) / static_cast<double>(nFFT);
                re += v * std::cos(angle);
                im += v * std::sin(angle);
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int64_t m = 0; m < c.nMels; ++m) {
            const double lo = edges[static_cast<std::size_t>(m)], centre = edges[static_cast<std::size_t>(m + 1)],
                         hi = edges[static_cast<std::size_t>(m + 2)];
            double energy = 0;
            for (int64_t k = 0; k < bins; ++k) {
                const double f = 16000.0 * static_cast<double>(k) / static_cast<double>(nFFT);
                if (f < lo || f > hi) continue;
                // The triangular weight is scaled by 2/(hi-lo), so every band has the same area.
                const double w = (f > centre ? (hi - f) / (hi - centre) : (f - lo) / (centre - lo)) * 2.0 / (hi - lo);
                energy += w * power[static_cast<std::size_t>(k)];
            }
            // logZeroGuard keeps the logarithm finite when a band has no energy.
            mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(c.logZeroGuard + energy);
        }
    }
    for (auto& row : mel) {
        // The sample deviation divides by valid-1, so a single valid frame keeps its raw log
        // energies.
        if (valid > 1) {
            double mean = 0, squares = 0;
            for (int64_t t = 0; t < valid; ++t) mean += row[static_cast<std::size_t>(t)];
            mean /= static_cast<double>(valid);
            for (int64_t t = 0; t < valid; ++t) squares += std::pow(row[static_cast<std::size_t>(t)] - mean, 2);
            // cmvnEpsilon is added to the deviation so a constant band does not divide by zero.
            const double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            for (int64_t t = 0; t < valid; ++t) {
                row[static_cast<std::size_t>(t)] = (row[static_cast<std::size_t>(t)] - mean) / (c.cmvnEpsilon + deviation);
            }
        }
        for (int64_t t = valid; t < frames; ++t) row[static_cast<std::size_t>(t)] = 0.0;
    }
    return mel;
}

// Seed 7 makes the signal repeatable: a 440 Hz sine at amplitude 0.4 sampled at 16 kHz, plus
// Gaussian noise with deviation 0.05.
std::vector<float> speechLike(std::size_t count) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(count);
    for (std::size_t i = 0; i < count; ++i) {
        audio[i] = 0.4f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(i) / 16000.0f) + noise(random);
    }
    return audio;
}

TEST(CohereMelSpectrogramTest, MatchesADoublePrecisionReference) {
    struct Case {
        std::size_t samples;
        float preemph;
    };
    // The cases are one second of audio, 200 samples (one valid frame), and audio with preemphasis
    // turned off.
    for (const Case c : {Case{16000, 0.97f}, Case{200, 0.97f}, Case{4000, 0.0f}}) {
        CohereMelSpectrogram::Config config;
        config.preemph = c.preemph;
        const CohereMelSpectrogram extractor(config);
        EXPECT_EQ(extractor.nFFT(), 512);
        const std::size_t samples = c.samples;
        const std::vector<float> audio = speechLike(samples);
        const auto output = extractor.compute(audio);
        const Matrix expected = reference(audio, extractor.config());
        ASSERT_EQ(output.mel.size(), 128u);
        ASSERT_EQ(output.mel[0].size(), expected[0].size());
        // One valid frame per full hop of 160 samples.
        EXPECT_EQ(output.validFrames, static_cast<int64_t>(samples / 160));
        double worst = 0;
        for (std::size_t m = 0; m < expected.size(); ++m) {
            for (std::size_t t = 0; t < expected[m].size(); ++t) {
                worst = std::max(worst, std::abs(output.mel[m][t] - expected[m][t]));
            }
        }
        // 200 samples leave one valid frame: raw log energies, no normalisation, then a zero frame.
        EXPECT_LT(worst, samples == 200 ? 1e-3 : 2e-3) << samples;
        if (samples == 200) {
            // Band 60 stays at a raw negative log energy, showing it was not normalised.
            EXPECT_LT(output.mel[60][0], -1.0f) << "unnormalised";
            EXPECT_EQ(output.mel[60][1], 0.0f);
        }
    }
}

TEST(CohereMelSpectrogramTest, FrameCountsOfAFullWindowAndItsFit) {
    const CohereMelSpectrogram extractor;
    // 560000 samples give 3500 valid frames and 3501 in all, the last one zero.
    const auto output = extractor.compute(speechLike(560000));
    ASSERT_EQ(output.mel[0].size(), 3501u);
    EXPECT_EQ(output.validFrames, 3500);
    for (const auto& row : output.mel) EXPECT_EQ(row.back(), 0.0f);
    EXPECT_NE(output.mel[10][3499], 0.0f);
    // Fitting to 3500 drops only the trailing zero frame, so the length stays 3500.
    const auto [fitted, featureLength] = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
    EXPECT_EQ(fitted[127].size(), 3500u);
    EXPECT_EQ(featureLength, 3500);
    EXPECT_EQ(fitted[10][3499], output.mel[10][3499]);

    // A short matrix is extended with zeros and keeps its own length.
    const auto [extended, shortLength] =
        CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(128, std::vector<float>(101, 1.0f)), 100, 3500);
    EXPECT_EQ(extended[0].size(), 3500u);
    EXPECT_EQ(extended[0][100], 1.0f);
    EXPECT_EQ(extended[0][101], 0.0f);
    EXPECT_EQ(shortLength, 100);
    // An empty matrix reports length 0 even though 5 valid frames are claimed.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 5, 3500).second, 0);
}

TEST(CohereMelSpectrogramTest, AudioWithoutAFullHopGivesZeroFrames) {
    const CohereMelSpectrogram extractor;
    // Fewer than 160 samples give no valid frame and a single all-zero frame.
    for (const std::size_t samples : {std::size_t{0}, std::size_t{1}, std::size_t{159}}) {
        const auto output = extractor.compute(speechLike(samples));
        EXPECT_EQ(output.validFrames, 0);
        ASSERT_EQ(output.mel[0].size(), 1u);
        for (const auto& row : output.mel) EXPECT_EQ(row[0], 0.0f);
    }
    EXPECT_EQ(extractor.validFrameCount(-5), 0);
    // 319 samples make one full hop; a negative count gives 0.
    EXPECT_EQ(extractor.validFrameCount(319), 1);
}

TEST(CohereMelSpectrogramTest, WindowPlacementAndDegenerateConfigurations) {
    CohereMelSpectrogram::Config config;
    const CohereMelSpectrogram centred(config);
    EXPECT_EQ(centred.paddedWindow()[55], 0.0f);
    EXPECT_EQ(centred.paddedWindow()[56], 0.0f) << "the symmetric window starts at zero";
    EXPECT_GT(centred.paddedWindow()[57], 0.0f);
    EXPECT_EQ(centred.paddedWindow()[456], 0.0f);
    // A 512-sample window fills the whole frame, so index 1 is nonzero; at 513 samples nFFT grows
    // to 1024.
    config.winLength = 512;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 512);
    EXPECT_GT(CohereMelSpectrogram(config).paddedWindow()[1], 0.0f);
    config.winLength = 513;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 1024);

    // Bands whose edges coincide stay finite.
    for (const auto& row : CohereMelSpectrogram::slaneyMelFilter(16000, 512, 4, 1031.25f, 1031.25f)) {
        for (const float weight : row) EXPECT_TRUE(std::isfinite(weight));
    }

    // Returns the construction error's description, or "made" when the constructor accepts the
    // config.
    const auto invalid = [](CohereMelSpectrogram::Config c) {
        try {
            CohereMelSpectrogram{c};
        } catch (const CohereAsrError& error) {
            return error.description();
        }
        return std::string("made");
    };
    config = {};
    // A hop of 0, a one-sample window and a non-finite fMax are each rejected at construction.
    config.hopLength = 0;
    EXPECT_EQ(invalid(config), "Invalid input: Mel hop length must be at least 1");
    config = {};
    config.winLength = 1;
    EXPECT_EQ(invalid(config), "Invalid input: vDSP.FFT setup failed for n=1");
    config = {};
    config.fMax = std::nanf("");
    EXPECT_EQ(invalid(config), "Invalid input: Mel settings must be finite numbers");
}

}  // namespace
}  // namespace vocalith
