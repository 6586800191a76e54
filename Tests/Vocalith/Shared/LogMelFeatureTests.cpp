/*
 * Tests the log-mel spectrogram against Reference, a plain double-precision recomputation that
 * uses centre zero padding, pre-emphasis, a Hann window, a direct DFT power spectrum, a Slaney
 * filterbank and an additive log floor. The tests cover frame counts in each padding mode, the
 * frame-major and mel-major layouts, pre-emphasis carried over from the previous chunk, output
 * stretched or cut to an expected frame count, rounding the frame count up to a multiple, the
 * floor on silence, Hann window edge cases, and constructor rejection of sizes that cannot make a
 * frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

using vocalith::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

namespace {

// The floor added to every mel energy before the log. A silent frame therefore comes out as
// log(kFloor).
constexpr float kFloor = 5.9604645e-8f;

// The arguments after the sample rate are mel count, FFT size, hop and window length, matching
// Reference's defaults: 128 mels, a 512-point FFT, a hop of 160 and a 400-sample window.
AudioMelSpectrogram standard(float preemph = 0.97f, int padTo = 1, Floor mode = Floor::additive) {
    return AudioMelSpectrogram(16000, 128, 512, 160, 400, preemph, padTo, kFloor, mode, false);
}

// A 700 Hz sine at amplitude 0.3 plus Gaussian noise with standard deviation 0.05. The seed is
// fixed, so every call with the same seed gives the same samples.
std::vector<float> signal(size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 700.0 * i / 16000)) + noise(rng);
    return x;
}

// Double precision throughout: direct DFT, Slaney filterbank from its definition.
struct Reference {
    int rate = 16000, nFFT = 512, hop = 160, win = 400, nMels = 128;
    double preemph = 0.97, floor = kFloor;
    bool periodic = false;

    // Slaney scale: linear below 1000 Hz at 3/200 mel per Hz, so 1000 Hz maps to 15, and
    // logarithmic above, with 27 mels per factor of 6.4. melToHz is the exact inverse, and both
    // branches agree at 1000 Hz, where the mel value is 15.
    static double hzToMel(double hz) { return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) / (std::log(6.4) / 27); }
    static double melToHz(double mel) { return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27); }

    // Builds nMels triangles from nMels + 2 edges spaced evenly in mel between 0 Hz and Nyquist.
    // Triangle m rises from edges[m], peaks at edges[m + 1] and falls to zero at edges[m + 2].
    std::vector<std::vector<double>> filterbank() const {
        const int bins = nFFT / 2 + 1;
        std::vector<double> edges(nMels + 2);
        for (int i = 0; i < nMels + 2; ++i) edges[i] = melToHz(hzToMel(rate / 2.0) * i / (nMels + 1));
        std::vector<std::vector<double>> w(nMels, std::vector<double>(bins, 0.0));
        for (int m = 0; m < nMels; ++m)
            for (int k = 0; k < bins; ++k) {
                // Bin k sits at rate * k / nFFT Hz; with these defaults bin 1 is 31.25 Hz and bin
                // 256 is 8000 Hz.
                const double f = static_cast<double>(rate) * k / nFFT, l = edges[m], c = edges[m + 1], u = edges[m + 2];
                const double rise = (f - l) / (c - l), fall = (u - f) / (u - c);
                // Outside the triangle one of rise and fall is negative, and the max turns that
                // into a zero weight.
                w[m][k] = std::max(0.0, std::min(rise, fall)) * 2 / (u - l);
            }
        return w;
    }

    // Centre padding; frame-major output of `frames` frames.
    std::vector<double> features(const std::vector<float>& audio, double last, int frames) const {
        // Pads nFFT / 2 = 256 zeros on each side, so frame i is centred on sample i * hop.
        const int pad = nFFT / 2;
        std::vector<double> padded(audio.size() + 2 * pad, 0.0);
        // Pre-emphasis y[t] = x[t] - preemph * x[t - 1]. The first sample uses `last`, the final
        // sample of the previous chunk, as its x[-1].
        for (size_t t = 0; t < audio.size(); ++t) padded[pad + t] = audio[t] - preemph * (t ? audio[t - 1] : last);
        std::vector<double> window(win);
        // The symmetric form divides by win - 1, so both ends are 0. The periodic form divides by
        // win.
        for (int i = 0; i < win; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (periodic ? win : win - 1));
        const auto fb = filterbank();
        // offset = (512 - 400) / 2 = 56 centres the 400-sample window inside the 512-point frame.
        // The 56 points on each side stay zero.
        const int bins = nFFT / 2 + 1, offset = (nFFT - win) / 2;
        std::vector<double> out;
        for (int i = 0; i < frames; ++i) {
            std::vector<double> frame(nFFT, 0.0);
            for (int j = 0; j < win; ++j) {
                const size_t at = static_cast<size_t>(i) * hop + offset + j;
                // Reads past the padded audio are left at zero. This is how frames requested
                // beyond the signal become silent.
                if (at < padded.size()) frame[offset + j] = padded[at] * window[j];
            }
            std::vector<double> power(bins);
            for (int k = 0; k < bins; ++k) {
                double re = 0, im = 0;
                // Direct O(nFFT) DFT per bin. The power spectrum is left unnormalised, which the
                // implementation must match.
                for (int t = 0; t < nFFT; ++t) {
                    const double phase = 2 * std::numbers::pi * k * t / nFFT;
                    re += frame[t] * std::cos(phase);
                    im -= frame[t] * std::sin(phase);
                }
                power[k] = re * re + im * im;
            }
            for (int m = 0; m < nMels; ++m) {
                double e = 0;
                for (int k = 0; k < bins; ++k) e += fb[m][k] * power[k];
                // The additive floor keeps the log finite when e is zero.
                out.push_back(std::log(e + floor));
            }
        }
        return out;
    }
};

}  // namespace

// For centre padding the counts fit 1 + (samples + 512 - 400) / 160 in integer division: 16000
// samples give 1 + 100 = 101, and 16100 give 1 + 101 = 102. Empty input gives 0 frames.
TEST(AudioMelSpectrogram, FrameCounts) {
    auto mel = standard();
    struct Case {
        size_t samples;
        Mode mode;
        int melLength;
    };
    for (const Case& c : {Case{16000, Mode::center, 101}, Case{16100, Mode::center, 102}, Case{16000, Mode::prePadded, 97},
                          Case{400, Mode::prePadded, 1}, Case{352, Mode::prePadded, 0}, Case{0, Mode::center, 0}}) {
        const auto r = mel.computeFlatTransposed(std::vector<float>(c.samples, 0.1f), 0, c.mode, std::nullopt);
        EXPECT_EQ(r.melLength, c.melLength) << c.samples;
        // numFrames never drops below 1, so a zero-frame result still carries one all-zero frame
        // of 128 values.
        EXPECT_EQ(r.numFrames, c.melLength ? c.melLength : 1);
        EXPECT_EQ(r.mel.size(), static_cast<size_t>(128 * r.numFrames));
        if (c.melLength == 0) {
            EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
        }
    }
    // Called with only the audio and the previous sample, computeFlat gives the same count as
    // centre mode.
    EXPECT_EQ(mel.computeFlat(std::vector<float>(16000), 0).melLength, 101);
    // compute nests its output as [batch][mel][frame], and has an empty outer list when no frame
    // fits.
    for (auto [samples, frames] : {std::pair{16000, 98}, std::pair{300, 1}, std::pair{240, 0}}) {
        const auto r = mel.compute(std::vector<float>(samples, 0.1f));
        EXPECT_EQ(r.melLength, frames);
        EXPECT_EQ(r.mel.size(), frames ? 1u : 0u);
        if (frames) {
            EXPECT_EQ(r.mel[0].size(), 128u);
            EXPECT_EQ(r.mel[0][5].size(), static_cast<size_t>(frames));
        }
    }
}

// 8000 samples give 1 + (8000 + 112) / 160 = 51 frames. The reference carries 0.5 as the previous
// sample.
TEST(AudioMelSpectrogram, MatchesADoublePrecisionDirectDft) {
    // Tolerance: 2e-4 in natural-log units, i.e. 0.02 % in energy.
    const auto audio = signal(8000);
    const Reference reference;
    const auto expected = reference.features(audio, 0.5, 51);
    auto mel = standard();
    const auto flat = mel.computeFlatTransposed(audio, 0.5f);
    ASSERT_EQ(flat.melLength, 51);
    double worst = 0;
    // computeFlatTransposed is frame-major, with index frame * 128 + mel, the same order as the
    // reference.
    for (size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(flat.mel[i] - expected[i]));
    EXPECT_LT(worst, 2e-4);

    // The mel-major layout holds the same values (its pre-emphasis starts from 0).
    const auto fromZero = reference.features(audio, 0.0, 51);
    const auto major = mel.computeFlat(audio, 0.0f);
    for (int i = 0; i < 51; ++i)
        for (int j = 0; j < 128; ++j) ASSERT_NEAR(major.mel[i + 51 * j], fromZero[i * 128 + j], 2e-4) << i << " " << j;
}

TEST(AudioMelSpectrogram, PreEmphasisContinuesFromThePreviousChunk) {
    // 0.515 = 1.0 - 0.97 * 0.5: the first emphasised sample of a chunk whose predecessor ended at 0.5.
    std::vector<float> chunk = signal(1600, 3);
    // Forcing the first sample to 1.0 makes the carried-over term visible in the first frame.
    chunk[0] = 1.0f;
    Reference reference;
    auto mel = standard();
    const auto carried = mel.computeFlatTransposed(chunk, 0.5f, Mode::center, std::nullopt);
    const auto fresh = mel.computeFlatTransposed(chunk, 0.0f, Mode::center, std::nullopt);
    // Only frame 0 is compared.
    const auto expected = reference.features(chunk, 0.5, 1);
    for (int j = 0; j < 128; ++j) EXPECT_NEAR(carried.mel[j], expected[j], 2e-4);
    EXPECT_NE(carried.mel, fresh.mel);
    // Without pre-emphasis the previous sample plays no part.
    auto plain = standard(0.0f);
    EXPECT_EQ(plain.computeFlatTransposed(chunk, 0.5f).mel, plain.computeFlatTransposed(chunk, 0.0f).mel);
}

// An expected count longer than the natural 101 keeps every natural frame as a prefix and appends
// frames. A shorter count keeps a prefix.
TEST(AudioMelSpectrogram, ExpectedFrameCountAndPadding) {
    auto mel = standard();
    const auto audio = signal(16000);
    const auto natural = mel.computeFlatTransposed(audio, 0);
    const auto longer = mel.computeFlatTransposed(audio, 0, Mode::center, 110);
    EXPECT_EQ(longer.melLength, 110);
    EXPECT_TRUE(std::equal(natural.mel.begin(), natural.mel.end(), longer.mel.begin()));
    // Frames that start past the padded audio are silent.
    for (int j = 0; j < 128; ++j) EXPECT_FLOAT_EQ(longer.mel[109 * 128 + j], std::log(kFloor));
    const auto shorter = mel.computeFlatTransposed(audio, 0, Mode::center, 50);
    EXPECT_EQ(shorter.melLength, 50);
    EXPECT_TRUE(std::equal(shorter.mel.begin(), shorter.mel.end(), natural.mel.begin()));
    // An expected count of 0 gives the same single all-zero frame as empty input.
    EXPECT_EQ(mel.computeFlatTransposed(audio, 0, Mode::center, 0).mel, std::vector<float>(128, 0.0f));

    // padTo 16 rounds 101 frames up to 112 = 7 * 16. melLength stays 101, and the added frames are
    // exactly 0.0, not log(kFloor).
    auto padded = standard(0.97f, 16);
    const auto r = padded.computeFlatTransposed(audio, 0);
    EXPECT_EQ(r.melLength, 101);
    EXPECT_EQ(r.numFrames, 112);
    EXPECT_TRUE(std::all_of(r.mel.begin() + 101 * 128, r.mel.end(), [](float v) { return v == 0.0f; }));
    const auto major = padded.computeFlat(audio, 0);
    EXPECT_EQ(major.numFrames, 112);
    // In the mel-major layout with 112 frames, mel 3 at frame 105 is padding and at frame 100 is
    // real audio.
    EXPECT_EQ(major.mel[112 * 3 + 105], 0.0f);
    EXPECT_NE(major.mel[112 * 3 + 100], 0.0f);
}

// On zero energy both floor modes must give log(1e-10). 3200 samples with a 400-sample window and
// hop 160 give 1 + 2800 / 160 = 18 frames.
TEST(AudioMelSpectrogram, SilenceGivesTheFloorInBothModes) {
    for (Floor mode : {Floor::additive, Floor::clamped}) {
        AudioMelSpectrogram mel(16000, 80, 400, 160, 400, 0.0f, 1, 1e-10f, mode, true);
        const auto r = mel.computeFlatTransposed(std::vector<float>(3200, 0.0f), 0, Mode::prePadded, std::nullopt);
        ASSERT_EQ(r.melLength, 18);
        for (float v : r.mel) ASSERT_FLOAT_EQ(v, std::log(1e-10f));
    }
}

// 512 / 2 + 1 = 257 bins. Bin 0 is 0 Hz, which is the lower edge of the first triangle, so its
// weight there is 0.
TEST(AudioMelSpectrogram, FilterbankFollowsTheSlaneyDefinition) {
    auto mel = standard();
    const auto& fb = mel.getFilterbank();
    ASSERT_EQ(fb.size(), 128u);
    ASSERT_EQ(fb[0].size(), 257u);
    EXPECT_EQ(fb[0][0], 0.0f);
    const Reference reference;
    const auto exact = reference.filterbank();
    // The reference scales each triangle to a peak of 2 / (upper - lower): unit area in Hz.
    for (int m = 0; m < 128; ++m)
        for (int k = 0; k < 257; ++k)
            ASSERT_NEAR(fb[m][k], exact[m][k], 1e-3 * *std::max_element(exact[m].begin(), exact[m].end())) << m << " " << k;
}

TEST(AudioMelSpectrogram, HannWindows) {
    // The periodic window divides by 400, so index 200 is the peak of 1 and the last sample is
    // above 0. The symmetric window divides by 399 and mirrors about its centre.
    const auto periodic = AudioMelSpectrogram::createHannWindow(400, true);
    const auto symmetric = AudioMelSpectrogram::createHannWindow(400, false);
    EXPECT_EQ(periodic[0], 0.0f);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_NEAR(periodic[200], 1.0f, 1e-6);
    EXPECT_GT(periodic[399], 0.0f);
    for (int i = 0; i < 200; ++i) EXPECT_NEAR(symmetric[i], symmetric[399 - i], 1e-6) << i;
    // A one-point symmetric window would divide by zero; it is the identity instead. The periodic formula
    // is defined there and gives 0.
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, false), std::vector<float>{1.0f});
    EXPECT_EQ(AudioMelSpectrogram::createHannWindow(1, true), std::vector<float>{0.0f});
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, true).empty());
    // A 1-sample window with hop 1 and an 8-point FFT runs the one-point window through the whole
    // pipeline, and every output must be finite.
    AudioMelSpectrogram single(16000, 4, 8, 1, 1, 0.0f, 1, kFloor, Floor::additive, false);
    for (float v : single.computeFlatTransposed(std::vector<float>(32, 0.25f), 0).mel) EXPECT_TRUE(std::isfinite(v));
}

// A hop of 0, an FFT of 256 shorter than the 400-sample window, and a sample rate of 0 each throw
// std::invalid_argument.
TEST(AudioMelSpectrogram, RejectsSizesNoFrameCanBeMadeFrom) {
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 512, 0, 400, 0, 1, kFloor, Floor::additive, false), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(16000, 128, 256, 160, 400, 0, 1, kFloor, Floor::additive, false), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(0, 128, 512, 160, 400, 0, 1, kFloor, Floor::additive, false), std::invalid_argument);
}
