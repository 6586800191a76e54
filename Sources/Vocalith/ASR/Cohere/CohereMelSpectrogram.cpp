/*
 * Turns audio samples into normalised log-mel features. The constructor checks the settings, picks
 * a power-of-two transform size, and builds a centred Hann window, the Slaney filterbank, each
 * band's range of non-zero bins and an FFTW real-to-complex plan. compute then reuses those
 * read-only tables on per-call buffers for every frame. Plan creation and destruction both go
 * through FFTPlanner::plan.
 */
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/Shared/FFTPlanner.hpp"

namespace vocalith {

namespace {

// Beyond this a window is no audio frame any model takes; it also keeps the doubling bounded.
constexpr int64_t largestTransform = int64_t{1} << 24;

// The scale is linear below 1000 Hz and logarithmic above it. melToHz inverts it piece by piece,
// switching at mel 15, which is where 1000 Hz lands.
float hzToMel(float f) { return f >= 1000.0f ? 15.0f + std::log(f / 1000.0f) / 0.068751775f : f / 66.666664f; }
float melToHz(float m) { return m >= 15.0f ? 1000.0f * std::exp((m - 15.0f) * 0.068751775f) : m * 66.666664f; }

// FFTW-allocated buffers for one transform: n real inputs and the n / 2 + 1 complex bins a
// real-to-complex transform of n points yields. If either allocation fails, both are released and
// bad_alloc is thrown.
struct FftBuffers {
    float* frame;
    fftwf_complex* spectrum;
    explicit FftBuffers(int64_t n)
        : frame(fftwf_alloc_real(static_cast<std::size_t>(n))),
          spectrum(fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1))) {
        if (!frame || !spectrum) {
            fftwf_free(frame);
            fftwf_free(spectrum);
            throw std::bad_alloc();
        }
    }
    ~FftBuffers() {
        fftwf_free(frame);
        fftwf_free(spectrum);
    }
    // Copying is deleted, so each buffer is freed exactly once.
    FftBuffers(const FftBuffers&) = delete;
    FftBuffers& operator=(const FftBuffers&) = delete;
};

}  // namespace

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
    if (config.hopLength < 1) throw CohereAsrError::invalidInput("Mel hop length must be at least 1");
    if (config.nMels < 0) throw CohereAsrError::invalidInput("Mel band count must not be negative");
    for (const float value : {config.fMin, config.fMax, config.preemph, config.magPower, config.logZeroGuard,
                              config.cmvnEpsilon}) {
        // One NaN here would make every feature NaN.
        if (!std::isfinite(value)) throw CohereAsrError::invalidInput("Mel settings must be finite numbers");
    }
    // Doubles from 2 until the window fits, so winLength 400 goes 2, 4, … 256, 512. Below 2, nFFT_
    // stays 1 and the next check throws.
    if (config.winLength >= 2) {
        nFFT_ = 2;
        while (nFFT_ < config.winLength && nFFT_ < largestTransform) nFFT_ *= 2;
    }
    // A radix-2 transform needs at least two points.
    if (nFFT_ < 2 || nFFT_ < config.winLength) {
        // Also thrown when winLength exceeds largestTransform, because the doubling stops there.
        throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
    }
    // The window is centred in a zero-filled transform-length buffer. With 512 and 400 the offset
    // is 56, so taps fill positions 56 to 455.
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    const int64_t offset = (nFFT_ - config.winLength) / 2;
    // Dividing by winLength − 1 makes the window symmetric: both its first and last taps are 0.
    const auto denominator = static_cast<float>(config.winLength - 1);
    for (int64_t n = 0; n < config.winLength; ++n) {
        paddedWindow_[static_cast<std::size_t>(offset + n)] =
            0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(n) / denominator));
    }
    melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
    for (const auto& row : melFilter_) {
        const auto nonZero = [](float w) { return w != 0.0f; };
        const auto first = std::find_if(row.begin(), row.end(), nonZero);
        const auto last = std::find_if(row.rbegin(), row.rend(), nonZero).base();
        // An all-zero band finds first at end and last at begin. max keeps the range from running
        // backwards, so the band gets the empty range [bins, bins).
        bandBins_.emplace_back(first - row.begin(), std::max(first, last) - row.begin());
    }
    // These buffers serve only for planning. compute later runs the plan on its own buffers from
    // the same allocator, through the new-array execute call.
    const FftBuffers scratch(nFFT_);
    fftSetup_ = FFTPlanner::plan(
        [&] { return fftwf_plan_dft_r2c_1d(static_cast<int>(nFFT_), scratch.frame, scratch.spectrum, FFTW_ESTIMATE); });
    if (!fftSetup_) throw CohereAsrError::invalidInput("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
}

CohereMelSpectrogram::CohereMelSpectrogram() : CohereMelSpectrogram(Config{}) {}

CohereMelSpectrogram::~CohereMelSpectrogram() {
    if (fftSetup_) FFTPlanner::plan([&] { fftwf_destroy_plan(static_cast<fftwf_plan>(fftSetup_)); });
}

// Counts whole hops, with negative counts treated as 0. For example, 16000 samples at hop 160 give
// 100 frames.
int64_t CohereMelSpectrogram::validFrameCount(int64_t samples) const {
    return std::max<int64_t>(samples, 0) / config_.hopLength;
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int64_t sampleRate, int64_t nFFT, int64_t nMels,
                                                                      float fMin, float fMax) {
    // Bin k sits at sampleRate × k / nFFT. For example, 16000 and 512 give 257 bins spaced 31.25
    // Hz apart.
    const int64_t bins = nFFT / 2 + 1;
    std::vector<float> frequencies(static_cast<std::size_t>(bins));
    for (int64_t k = 0; k < bins; ++k) {
        frequencies[static_cast<std::size_t>(k)] =
            static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // nMels + 2 edges spaced evenly in mel from fMin to fMax. Band b rises from edges[b] to its
    // peak at edges[b + 1] and falls to edges[b + 2].
    std::vector<float> edges(static_cast<std::size_t>(std::max<int64_t>(nMels, 0) + 2));
    for (std::size_t j = 0; j < edges.size(); ++j) {
        edges[j] = melToHz(melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(nMels + 1));
    }
    std::vector<std::vector<float>> filter(static_cast<std::size_t>(std::max<int64_t>(nMels, 0)),
                                           std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (std::size_t b = 0; b < filter.size(); ++b) {
        const float lo = edges[b], c = edges[b + 1], hi = edges[b + 2];
        // Coinciding edges would divide by zero; the guard keeps such a band finite.
        const float up = hi - c > 1e-10f ? hi - c : 1e-10f;
        const float down = c - lo > 1e-10f ? c - lo : 1e-10f;
        // 2 / (hi − lo) scales the unit-height triangle so its area over Hz is 1.
        const float norm = hi - lo > 1e-10f ? 2.0f / (hi - lo) : 2e10f;
        for (int64_t k = 0; k < bins; ++k) {
            const float f = frequencies[static_cast<std::size_t>(k)];
            // Bins outside the band's span stay zero, which is what bandBins_ later skips.
            if (f < lo || f > hi) continue;
            const float weight = f > c ? (hi - f) / up : (f - lo) / down;
            filter[b][static_cast<std::size_t>(k)] = weight * norm;
        }
    }
    return filter;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<int64_t>(audio.size());
    // Pads with nFFT / 2 zeros on each side, so frame t is centred on sample t × hop.
    const int64_t pad = nFFT_ / 2;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad), 0.0f);
    float* y = padded.data() + pad;
    std::copy(audio.begin(), audio.end(), y);
    if (config_.preemph != 0.0f && n >= 2) {
        // Reads from the untouched input rather than from y, so the loop direction does not change
        // the result. The first sample keeps its raw value.
        for (int64_t i = n - 1; i >= 1; --i) y[i] = audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
    }
    // With an even nFFT this is n / hop + 1. For example, 16000 samples give 101 frames, one more
    // than the 100 valid frames.
    const int64_t frames = (static_cast<int64_t>(padded.size()) - nFFT_) / config_.hopLength + 1;
    const int64_t bins = nFFT_ / 2 + 1;
    const int64_t bands = config_.nMels;

    Output output;
    output.mel.assign(static_cast<std::size_t>(bands), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    output.validFrames = validFrameCount(n);
    const FftBuffers scratch(nFFT_);
    std::vector<float> spectrum(static_cast<std::size_t>(bins));
    const float power = config_.magPower;
    for (int64_t t = 0; t < frames; ++t) {
        const float* source = padded.data() + t * config_.hopLength;
        for (int64_t i = 0; i < nFFT_; ++i) scratch.frame[i] = source[i] * paddedWindow_[static_cast<std::size_t>(i)];
        fftwf_execute_dft_r2c(static_cast<fftwf_plan>(fftSetup_), scratch.frame, scratch.spectrum);
        for (int64_t k = 0; k < bins; ++k) {
            const float squared = scratch.spectrum[k][0] * scratch.spectrum[k][0] + scratch.spectrum[k][1] * scratch.spectrum[k][1];
            // A power of 2 uses the squared magnitude directly and 1 uses its square root. Any
            // other power goes through pow.
            spectrum[static_cast<std::size_t>(k)] =
                power == 2.0f ? squared : power == 1.0f ? std::sqrt(squared) : std::pow(std::sqrt(squared), power);
        }
        for (int64_t m = 0; m < bands; ++m) {
            const auto& weights = melFilter_[static_cast<std::size_t>(m)];
            const auto [first, last] = bandBins_[static_cast<std::size_t>(m)];
            float energy = 0.0f;
            // Sums only the band's non-zero bins, taken from bandBins_.
            for (int64_t k = first; k < last; ++k) {
                energy += weights[static_cast<std::size_t>(k)] * spectrum[static_cast<std::size_t>(k)];
            }
            // The guard keeps silent bands finite: zero energy gives log(2^-24).
            output.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(config_.logZeroGuard + energy);
        }
    }

    const int64_t valid = std::min(output.validFrames, frames);
    for (auto& row : output.mel) {
        // Normalises only with at least two valid frames, because the deviation divides by valid −
        // 1.
        if (valid > 1) {
            double sum = 0.0;
            for (int64_t t = 0; t < valid; ++t) sum += row[static_cast<std::size_t>(t)];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0.0;
            for (int64_t t = 0; t < valid; ++t) {
                const double d = row[static_cast<std::size_t>(t)] - mean;
                squares += d * d;
            }
            double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            // A non-finite deviation counts as 0, so the scale becomes 1 / cmvnEpsilon.
            if (!std::isfinite(deviation)) deviation = 0.0;
            const double scale = 1.0 / (static_cast<double>(config_.cmvnEpsilon) + deviation);
            for (int64_t t = 0; t < valid; ++t) {
                row[static_cast<std::size_t>(t)] = static_cast<float>((row[static_cast<std::size_t>(t)] - mean) * scale);
            }
        }
        // Zeroes every frame from valid onward, including the extra trailing frame. With one valid
        // frame, that frame is kept as a raw log value.
        std::fill(row.begin() + std::max<int64_t>(valid, 0), row.end(), 0.0f);
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int64_t> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int64_t validFrames, int64_t fixedFrames) {
    // Empty input stays empty with no valid frames. A negative fixedFrames is treated as 0.
    if (mel.empty()) return {std::move(mel), 0};
    const int64_t frames = std::max<int64_t>(fixedFrames, 0);
    // The valid count never exceeds the fitted length. For example, validFrames 3600 with
    // fixedFrames 3500 gives rows of 3500 and a length of 3500.
    const int64_t featureLength = std::clamp<int64_t>(validFrames, 0, frames);
    for (auto& row : mel) row.resize(static_cast<std::size_t>(frames), 0.0f);
    return {std::move(mel), featureLength};
}

}  // namespace vocalith
