#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "Support/TempDir.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3Error.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneV3NativeSource.hpp"
#include "KokoroAneV3Fixtures.hpp"

using namespace vocalith;
using kokoro_test::dftParameters;
using quillet::test::TempDir;
using quillet::test::writeFile;

namespace {

template <class F>
std::string v3Failure(F&& body) {
    try {
        body();
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.kind(), KokoroAneV3Error::Kind::invalidInput);
        return error.payload();
    }
    return "no error";
}

// The source signal written out from its definition: the merged harmonics of a steady pitch, whose phase
// at sample i is 2π·a·(i + 150.5) once the interpolation is past the first half frame, a being the
// per-sample phase step, which the definition accumulates in single precision over a frame.
double steadySample(const KokoroAneV3NativeSource::Parameters& p, float f0, double phaseSample) {
    const bool voiced = f0 > 10;
    double sum = p.linearBias;
    for (int k = 1; k <= 9; ++k) {
        const float step = f0 * static_cast<float>(k) / 24000.0f;
        float frame = 0;
        for (int i = 0; i < 300; ++i) frame += step;
        const double perSample = frame / 300.0f;
        const double noise = (voiced ? 0.003 : 0.033333335) * 0.01;
        const double sine = voiced ? 0.1 * std::sin(2 * M_PI * perSample * phaseSample) : 0.0;
        sum += p.linearWeights[k - 1] * (noise + sine);
    }
    return std::tanh(sum);
}

}  // namespace

TEST(KokoroAneV3NativeSourceTest, LoadsAndValidatesParameters) {
    TempDir dir;
    const auto good = dftParameters();
    writeFile(dir / "native-source.json", kokoro_test::nativeSourceJson(good));
    const KokoroAneV3NativeSource loaded(dir / "native-source.json");
    EXPECT_EQ(loaded.parameters().linearWeights.size(), 9u);
    EXPECT_NEAR(loaded.parameters().realBasis[21], good.realBasis[21], 1e-6);

    auto eightWeights = good;
    eightWeights.linearWeights.pop_back();
    auto shortBasis = good;
    shortBasis.realBasis.pop_back();
    for (const auto& bad : {eightWeights, shortBasis}) {
        writeFile(dir / "bad.json", kokoro_test::nativeSourceJson(bad));
        EXPECT_EQ(v3Failure([&] { KokoroAneV3NativeSource{dir / "bad.json"}; }), "Invalid native source parameters");
    }
    // Beyond float range is not finite once narrowed.
    writeFile(dir / "huge.json", "{\"linear_weights\": [1,1,1,1,1,1,1,1,1e39], \"linear_bias\": 0, \"real_basis\": " +
                                     kokoro_test::jsonNumbers(good.realBasis) + ", \"imag_basis\": " +
                                     kokoro_test::jsonNumbers(good.imagBasis) + "}");
    EXPECT_EQ(v3Failure([&] { KokoroAneV3NativeSource{dir / "huge.json"}; }), "Invalid native source parameters");
    // A missing key is the JSON library's own error, not ours.
    writeFile(dir / "noimag.json", "{\"linear_weights\": [1,1,1,1,1,1,1,1,1], \"linear_bias\": 0, \"real_basis\": []}");
    try {
        KokoroAneV3NativeSource{dir / "noimag.json"};
        ADD_FAILURE() << "loaded without imag_basis";
    } catch (const KokoroAneV3Error&) {
        ADD_FAILURE() << "wrapped the decoding error";
    } catch (const std::exception&) {
    }
}

TEST(KokoroAneV3NativeSourceTest, WaveformMatchesTheSourceDefinition) {
    const auto p = dftParameters();
    const KokoroAneV3NativeSource source(p);

    // Unvoiced frames carry only the constant noise term, however far below zero the pitch lies: a phase
    // that overflows to infinity must not turn the silent sine into NaN.
    const float unvoicedNoise = 0.033333335f * 0.01f;
    float constant = p.linearBias;
    for (float w : p.linearWeights) constant += w * unvoicedNoise;
    for (const float f0 : {0.0f, -50.0f, 10.0f, -3e38f, -std::numeric_limits<float>::max()}) {
        const auto samples = source.waveform(std::vector<float>(3, f0));
        ASSERT_EQ(samples.size(), 900u);
        for (float s : samples) ASSERT_NEAR(s, std::tanh(constant), 1e-7) << f0;
    }

    // A single frame holds each harmonic's phase constant at its end-of-frame value.
    for (const float f0 : {10.0001f, 220.0f}) {
        const auto one = source.waveform(std::vector<float>{f0});
        ASSERT_EQ(one.size(), 300u);
        for (float s : one) ASSERT_NEAR(s, steadySample(p, f0, 300.0), 2e-5) << f0;
    }

    // A steady pitch: the first half frame is held, then the phase advances one sample at a time.
    const auto steady = source.waveform(std::vector<float>(12, 180.0f));
    ASSERT_EQ(steady.size(), 3600u);
    for (std::size_t i = 0; i < 150; ++i) ASSERT_NEAR(steady[i], steadySample(p, 180.0, 300.0), 1e-4) << i;
    for (std::size_t i = 150; i < 3450; ++i) ASSERT_NEAR(steady[i], steadySample(p, 180.0, i + 150.5), 1e-4) << i;

    // Voicing is decided per frame on the frame's own pitch.
    const auto mixed = source.waveform(std::vector<float>{180.0f, 0.0f, 180.0f});
    for (std::size_t i = 300; i < 600; ++i) ASSERT_NEAR(mixed[i], std::tanh(constant), 1e-7) << i;
}

TEST(KokoroAneV3NativeSourceTest, WaveformRefusesBadCurves) {
    const KokoroAneV3NativeSource source(dftParameters());
    EXPECT_EQ(source.waveform(std::vector<float>(4000, 120.0f)).size(), 1200000u);
    const std::vector<std::vector<float>> bad{{}, std::vector<float>(4001, 120.0f), {100.0f, NAN}, {INFINITY}};
    for (const auto& f0 : bad) {
        EXPECT_EQ(v3Failure([&] { source.waveform(f0); }), "Expected 1...4000 finite F0 frames") << f0.size();
    }
}

TEST(KokoroAneV3NativeSourceTest, SpectrumIsTheFramedDft) {
    auto p = dftParameters();
    // Imaginary kernels of DC and Nyquist must not matter: their phases are 0 or π whatever the basis says.
    for (int t = 0; t < 20; ++t) p.imagBasis[t] = p.imagBasis[200 + t] = 0.3f;
    const KokoroAneV3NativeSource source(p);

    const struct {
        std::size_t samples;
        std::size_t frames;
    } sizes[] = {{1, 1}, {5, 2}, {300, 61}, {299, 60}};
    for (const auto& s : sizes) EXPECT_EQ(source.spectrum(std::vector<float>(s.samples, 0.5f)).size(), 22 * s.frames);

    // A cosine on bin 3 of the 20-tap window: magnitude 10 on bin 3, phase 2π·3·(5j − 10)/20 for frames
    // that see no edge padding, and (almost) nothing on the other bins.
    std::vector<float> wave(200);
    for (std::size_t n = 0; n < wave.size(); ++n) wave[n] = static_cast<float>(std::cos(2 * M_PI * 3 * n / 20.0));
    const auto bins = source.spectrum(wave);
    const std::size_t frames = 41;
    ASSERT_EQ(bins.size(), 22 * frames);
    for (std::size_t j = 2; j + 2 < frames; ++j) {
        EXPECT_NEAR(bins[3 * frames + j], 10.0, 1e-4) << j;
        const double expected = 2 * M_PI * 3 * (5.0 * j - 10.0) / 20.0;
        EXPECT_NEAR(std::abs(std::arg(std::polar(1.0, bins[14 * frames + j] - expected))), 0.0, 1e-4) << j;
        for (std::size_t b : {0u, 1u, 2u, 4u, 10u}) EXPECT_LT(bins[b * frames + j], 1e-4) << b;
    }
    for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t row : {11u, 21u}) {
            const float phase = bins[row * frames + j];
            EXPECT_TRUE(phase == 0.0f || phase == static_cast<float>(M_PI)) << row << " " << phase;
        }
    }
    // A negative constant: DC magnitude 20·|c| and phase π; the power floor keeps empty bins at 1e-7.
    const auto dc = source.spectrum(std::vector<float>(40, -0.25f));
    EXPECT_NEAR(dc[0], 5.0, 1e-5);
    EXPECT_EQ(dc[11 * 9], static_cast<float>(M_PI));
    EXPECT_LT(dc[5 * 9], 1e-6);

    for (const auto& bad : {std::vector<float>{}, std::vector<float>{0.1f, NAN}}) {
        EXPECT_EQ(v3Failure([&] { source.spectrum(bad); }), "Expected finite nonempty waveform");
    }
}
