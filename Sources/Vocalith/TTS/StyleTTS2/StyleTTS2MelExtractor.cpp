/*
 * Turns a mono sample buffer into the normalised log-mel matrix described in the header, one frame
 * per hop. The constructor fixes everything that depends only on the parameters: the padded
 * window, the flat filter bank, and an FFTW real-to-complex plan bound to two buffers it
 * allocates. compute then reuses those buffers and power_ for every frame, which is why calls on
 * one extractor must not overlap. Plan creation and destruction both go through FFTPlanner::plan.
 * The static helpers hold no state and can be called on their own.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>

#include "Vocalith/Shared/FFTPlanner.hpp"

namespace vocalith {

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(nFFT), winLength_(winLength), hopLength_(hopLength), nMels_(nMels), mean_(mean), std_(std),
      logEps_(logEpsilon) {
    // winLength 0 passes and gives an all-zero window.
    if (nFFT < 1 || winLength < 0 || winLength > nFFT || hopLength < 1 || nMels < 0)
        throw std::invalid_argument("StyleTTS2MelExtractor: invalid frame parameters");
    // Real-input bins 0 through Nyquist; for example, nFFT 2048 gives 1025.
    nFreqBins_ = nFFT / 2 + 1;
    window_ = hannWindowPadded(winLength, nFFT);
    // Triangles are spread from 0 Hz up to half of filterSampleRate.
    melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, static_cast<float>(filterSampleRate), 0.0f,
                                          static_cast<float>(filterSampleRate) * 0.5f);
    frame_ = fftwf_alloc_real(static_cast<size_t>(nFFT));
    spectrum_ = fftwf_alloc_complex(static_cast<size_t>(nFreqBins_));
    // Both buffers are released here because a destructor does not run for a constructor that
    // throws.
    if (frame_ == nullptr || spectrum_ == nullptr) {
        fftwf_free(frame_);
        fftwf_free(spectrum_);
        throw std::bad_alloc();
    }
    // A real-input transform gives the same bins 0 ... nFFT/2 as the complex one with zero imaginary parts.
    fftSetup_ = FFTPlanner::plan([&] {
        return static_cast<void*>(
            fftwf_plan_dft_r2c_1d(nFFT, frame_, static_cast<fftwf_complex*>(spectrum_), FFTW_ESTIMATE));
    });
    power_.assign(static_cast<size_t>(nFreqBins_), 0.0f);
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() {
    if (fftSetup_ != nullptr) FFTPlanner::plan([&] { fftwf_destroy_plan(static_cast<fftwf_plan>(fftSetup_)); });
    fftwf_free(frame_);
    fftwf_free(spectrum_);
}

// Periodic Hann: dividing by winLength, not winLength-1, makes the window start at 0 without
// returning to 0 at its end. Centring with winLength 1200 in nFFT 2048 gives offset 424, so values
// sit at 424..1623 and the rest stay 0.
std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<size_t>(std::max(nFFT, 0)), 0.0f);
    if (winLength <= 0 || winLength > nFFT) return window;
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i)
        window[static_cast<size_t>(offset + i)] =
            0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(winLength)));
    return window;
}

// HTK mel scale, mel = 2595*log10(1 + f/700). nMels+2 points spaced evenly in mel give each band a
// triangle from its left to its right neighbour, peaking at 1 at its centre, with no area
// normalisation. For example, left 800, centre 1000 and right 1250 give weight 0.5 at f = 900.
std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax) {
    const int bins = nFFT / 2 + 1;
    std::vector<float> bank(static_cast<size_t>(std::max(nMels, 0)) * static_cast<size_t>(bins), 0.0f);
    if (nMels <= 0) return bank;
    const auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
    const auto hz = [](float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); };
    const float low = mel(fMin);
    const float high = mel(fMax);
    std::vector<float> points(static_cast<size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        points[static_cast<size_t>(i)] = hz(low + (high - low) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    // Bin k sits at k*sampleRate/nFFT Hz; for example, 24000/2048 is about 11.72 Hz per bin.
    const float binWidth = sampleRate / static_cast<float>(nFFT);
    for (int m = 0; m < nMels; ++m) {
        const float left = points[static_cast<size_t>(m)];
        const float centre = points[static_cast<size_t>(m + 1)];
        const float right = points[static_cast<size_t>(m + 2)];
        float* row = bank.data() + static_cast<size_t>(m) * bins;
        for (int k = 0; k < bins; ++k) {
            const float f = static_cast<float>(k) * binWidth;
            float weight = 0.0f;
            if (f < left || f > right) weight = 0.0f;
            else if (f <= centre) weight = centre - left > 0.0f ? (f - left) / (centre - left) : 0.0f;
            else weight = right - centre > 0.0f ? (right - f) / (right - centre) : 0.0f;
            row[k] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

// Mirrors without repeating the edge sample: [a b c d] with pad 2 becomes [c b a b c d c b]. When
// pad reaches the length, indices clamp to the end samples, and empty input gives 2*pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> samples, int pad) {
    if (pad <= 0) return {samples.begin(), samples.end()};
    const size_t p = static_cast<size_t>(pad);
    if (samples.empty()) return std::vector<float>(2 * p, 0.0f);
    const int64_t n = static_cast<int64_t>(samples.size());
    std::vector<float> out;
    out.reserve(samples.size() + 2 * p);
    for (int64_t j = 0; j < pad; ++j) out.push_back(samples[static_cast<size_t>(std::min<int64_t>(n - 1, pad - j))]);
    out.insert(out.end(), samples.begin(), samples.end());
    for (int64_t l = 0; l < pad; ++l) out.push_back(samples[static_cast<size_t>(std::max<int64_t>(n - 2 - l, 0))]);
    return out;
}

// Frames = (padded - nFFT)/hop + 1; for example, 24000 samples with nFFT 2048 and hop 300 pad to
// 26048 and give 24000/300 + 1 = 81 frames.
std::pair<std::vector<float>, int> StyleTTS2MelExtractor::compute(std::span<const float> audio) {
    const std::vector<float> padded = reflectPad(audio, nFFT_ / 2);
    // Returns an empty mel with 0 frames, which the manager reports as unsupported reference
    // audio.
    if (padded.size() < static_cast<size_t>(nFFT_)) return {{}, 0};
    const size_t frameCount = (padded.size() - static_cast<size_t>(nFFT_)) / static_cast<size_t>(hopLength_) + 1;
    if (frameCount > static_cast<size_t>(std::numeric_limits<int>::max())) return {{}, 0};
    const int frames = static_cast<int>(frameCount);
    std::vector<float> mel(static_cast<size_t>(nMels_) * frameCount);
    const auto* bins = static_cast<const fftwf_complex*>(spectrum_);
    for (int j = 0; j < frames; ++j) {
        const float* source = padded.data() + static_cast<size_t>(j) * static_cast<size_t>(hopLength_);
        for (int i = 0; i < nFFT_; ++i) frame_[i] = source[i] * window_[static_cast<size_t>(i)];
        if (fftSetup_ != nullptr) {
            fftwf_execute(static_cast<fftwf_plan>(fftSetup_));
            for (int k = 0; k < nFreqBins_; ++k)
                power_[static_cast<size_t>(k)] = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
        }
        for (int m = 0; m < nMels_; ++m) {
            const float* row = melFilterbankFlat_.data() + static_cast<size_t>(m) * nFreqBins_;
            float energy = 0.0f;
            for (int k = 0; k < nFreqBins_; ++k) energy += row[k] * power_[static_cast<size_t>(k)];
            // Band-major layout: band m of frame j sits at m*frames + j. logEps_ keeps the natural
            // log finite for silent frames.
            mel[static_cast<size_t>(m) * frameCount + static_cast<size_t>(j)] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return {std::move(mel), frames};
}

}  // namespace vocalith
