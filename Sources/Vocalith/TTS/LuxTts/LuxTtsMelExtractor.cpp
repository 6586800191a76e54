/*
 * Turns prompt audio into log-mel frames. A process-wide Hann window and HTK mel filterbank are
 * built once, and each extractor keeps pointers to them. Each extractor owns one FFTW buffer pair
 * and one real-to-complex plan, so calls on one instance must not overlap. extract pads the audio
 * by reflection, then runs one windowed FFT per hop. Each frame's magnitudes are mapped through
 * the filterbank and logged.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>

#include "Vocalith/Shared/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/FFTPlanner.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"

namespace vocalith {
namespace {

// Places nMels + 2 band edges evenly on the HTK mel scale from 0 Hz to Nyquist. Band m is a
// triangle that rises from edges[m], peaks at edges[m + 1] and falls to zero at edges[m + 2].
// Triangles are not normalised by area, so every peak weight is 1.
std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const double top = mel(sampleRate / 2.0);
    std::vector<double> edges(static_cast<size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i)
        edges[i] = 700.0 * (std::pow(10.0, top * i / (nMels + 1) / 2595.0) - 1.0);
    const int bins = nFFT / 2 + 1;
    std::vector<float> weights(static_cast<size_t>(nMels) * bins);
    for (int m = 0; m < nMels; ++m) {
        for (int k = 0; k < bins; ++k) {
            // Bin k sits at k / (bins - 1) of Nyquist, so bin 0 is 0 Hz and the last bin is
            // sampleRate / 2.
            const double f = sampleRate / 2.0 * k / (bins - 1);
            const double rising = (f - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
            const double weight = std::max(0.0, std::min(rising, falling));
            weights[static_cast<size_t>(m) * bins + k] =
                std::isnan(weight) ? 0.0f : static_cast<float>(weight);
        }
    }
    return weights;
}

}  // namespace

LuxTtsMelExtractor::LuxTtsMelExtractor()
    : nFFT(LuxTtsConstants::nFFT),
      hop(LuxTtsConstants::hopLength),
      nMels(LuxTtsConstants::nMels),
      sampleRate(LuxTtsConstants::melSampleRate) {
    // These statics are initialised once per process, thread-safely by the language, and shared by
    // all instances; members only point at them.
    static const std::vector<float> window =
        AudioMelSpectrogram::createHannWindow(LuxTtsConstants::nFFT, true);
    static const std::vector<float> filterbank =
        htkMelFilterbank(LuxTtsConstants::nFFT, LuxTtsConstants::nMels, LuxTtsConstants::melSampleRate);
    hannWindow_ = &window;
    melFilterbankFlat_ = &filterbank;
    frame_ = fftwf_alloc_real(nFFT);
    spectrum_ = fftwf_alloc_complex(nFFT / 2 + 1);
    // FFTW's planner is not thread-safe, so both creating and destroying the plan go through
    // FFTPlanner::plan. If either buffer fails to allocate, fftSetup_ stays null and extract
    // returns no frames.
    if (frame_ && spectrum_)
        fftSetup_ = FFTPlanner::plan([&] {
            return fftwf_plan_dft_r2c_1d(nFFT, frame_, static_cast<fftwf_complex*>(spectrum_), FFTW_ESTIMATE);
        });
}

LuxTtsMelExtractor::~LuxTtsMelExtractor() {
    if (fftSetup_) FFTPlanner::plan([&] { fftwf_destroy_plan(static_cast<fftwf_plan>(fftSetup_)); });
    fftwf_free(frame_);
    fftwf_free(spectrum_);
}

int LuxTtsMelExtractor::frameCount(int sampleCount) {
    // Adding half the hop before dividing rounds halves up. For example, 1000 samples give 1128 /
    // 256 = 4 frames.
    return (sampleCount + 128) / 256;
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(std::span<const float> audio) {
    // Capping n keeps the int arithmetic for n + 2 * pad from overflowing.
    const int n = static_cast<int>(std::min<size_t>(audio.size(), INT32_MAX / 2));
    if (n < 128 || !fftSetup_) return {};
    const int pad = nFFT / 2;
    // Reflection without repeating the edge sample; clamped so that short recordings still pad.
    std::vector<float> padded(static_cast<size_t>(n) + 2 * pad);
    // With n = 200, pad - k exceeds 199 until k = 313, so the first 313 padded samples all repeat
    // audio[199].
    for (int k = 0; k < pad; ++k) padded[k] = audio[std::min(pad - k, n - 1)];
    std::copy(audio.begin(), audio.begin() + n, padded.begin() + pad);
    for (int j = 0; j < pad; ++j) padded[static_cast<size_t>(n) + pad + j] = audio[std::max(n - 2 - j, 0)];

    const int frames = frameCount(n);
    const int bins = nFFT / 2 + 1;
    const std::vector<float>& window = *hannWindow_;
    const std::vector<float>& filterbank = *melFilterbankFlat_;
    std::vector<float> magnitudes(bins);
    std::vector<std::vector<float>> result;
    result.reserve(frames);
    const auto* spectrum = static_cast<const fftwf_complex*>(spectrum_);
    for (int f = 0; f < frames; ++f) {
        // Frame f reads nFFT samples starting at f * hop in the padded buffer. Because frames
        // never exceeds (n + 128) / 256, the last frame ends inside the n + 2 * pad buffer.
        const float* start = padded.data() + static_cast<size_t>(f) * hop;
        for (int i = 0; i < nFFT; ++i) frame_[i] = start[i] * window[i];
        fftwf_execute(static_cast<fftwf_plan>(fftSetup_));
        for (int k = 0; k < bins; ++k)
            magnitudes[k] = std::sqrt(spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
        std::vector<float> row(nMels);
        for (int m = 0; m < nMels; ++m) {
            const float* weights = filterbank.data() + static_cast<size_t>(m) * bins;
            float energy = 0;
            for (int k = 0; k < bins; ++k) energy += weights[k] * magnitudes[k];
            // The floor keeps silent bands from producing log(0).
            row[m] = std::log(std::max(energy, LuxTtsConstants::logMelFloor));
        }
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace vocalith
