/*
 * Computes log-mel spectrograms from mono float audio using a real FFT from FFTW. The constructor
 * builds the window, a triangular mel filterbank and a compact per-band copy of its nonzero
 * weights, then allocates the FFT buffers and a plan. The frame, spectrum and power buffers are
 * members reused for every frame, so one instance must not compute two spectrograms at once. Each
 * frame is windowed into frame_, powerSpectrum fills powerSpec_, and logMel reduces that through
 * the compact bands. computeFlatLayout handles padding, pre-emphasis and both layouts, while
 * compute is an unpadded nested variant.
 */
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Vocalith/Shared/FFTPlanner.hpp"
#include "Vocalith/Shared/MemoryAdvice.hpp"

namespace vocalith {
namespace {

// A piecewise scale, linear below 1000 Hz and logarithmic above. melToHz is its inverse and
// switches at the same breakpoint.
float hzToMel(float hz) {
    if (hz < 1000.0f) return hz / 66.666664f;
    return std::log(hz / 1000.0f) / 0.068751775f + 15.000001f;
}

float melToHz(float mel) {
    if (mel < 15.000001f) return mel * 66.666664f;
    return 1000.0f * std::exp((mel - 15.000001f) * 0.068751775f);
}

}  // namespace

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    // Non-positive lengths give an empty window.
    if (length <= 0) return {};
    // The symmetric formula divides by length - 1: its one-point window is the identity.
    if (length == 1 && !periodic) return {1.0f};
    // Periodic windows divide by length and symmetric ones by length - 1. For example, length 4
    // periodic gives 0, 0.5, 1, 0.5, while symmetric gives 0, 0.75, 0.75, 0.
    const float denominator = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> window(length);
    for (int i = 0; i < length; ++i)
        window[i] = 0.5f * (1.0f - std::cos(static_cast<float>(i) * 6.283185f / denominator));
    return window;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    // One bin per frequency from 0 up to half the sample rate, e.g. nFFT 400 gives 201 bins.
    const int bins = nFFT / 2 + 1;
    std::vector<std::vector<float>> weights(nMels, std::vector<float>(bins, 0.0f));
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(nMels + 2);
    // Places nMels + 2 edges evenly in mel from fMin to fMax. Band m rises from edge m, peaks at
    // edge m + 1 and falls to edge m + 2, so neighbouring bands overlap.
    for (int i = 0; i < nMels + 2; ++i)
        edges[i] = melToHz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    std::vector<float> frequencies(bins);
    for (int k = 0; k < bins; ++k)
        frequencies[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);

    for (int m = 0; m < nMels; ++m) {
        const float lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        if (!(upper > lower)) continue;  // a band of zero width has no area to normalise
        // A height of 2 / (upper - lower) gives every triangle unit area in Hz, so wide high bands
        // carry no extra weight.
        const float scale = 2.0f / (upper - lower);
        for (int k = 0; k < bins; ++k) {
            const float f = frequencies[k];
            // The rising edge includes lower and excludes the centre. The falling edge includes
            // both the centre and upper, and the upper > centre test skips a zero-width falling
            // half.
            if (lower <= f && f < centre) weights[m][k] = scale * (f - lower) / (centre - lower);
            else if (centre <= f && f <= upper && upper > centre) weights[m][k] = scale * (upper - f) / (upper - centre);
        }
    }
    return weights;
}

// padTo below 1 is raised to 1. fMax is always half the sample rate.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(padTo, 1)),
      windowPeriodic_(windowPeriodic) {
    // winLength may be 0 but no longer than nFFT, because the window is placed inside the FFT
    // frame. nMels of 0 gives an empty filterbank.
    if (sampleRate <= 0 || nFFT <= 0 || hopLength <= 0 || winLength < 0 || winLength > nFFT || nMels < 0)
        throw std::invalid_argument("AudioMelSpectrogram: invalid frame parameters");

    hannWindow_ = createHannWindow(winLength, windowPeriodic);
    melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
    const int bins = nFFT / 2 + 1;
    melFilterbankFlat_.reserve(static_cast<size_t>(nMels) * bins);
    bandOffset_.push_back(0);
    for (const auto& row : melFilterbank_) {
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
        // Each band keeps its weights from the first to the last nonzero bin, including zeros in
        // between, so logMel multiplies only over that span. An all-zero band keeps last = -1 and
        // stores no weights.
        int first = 0, last = -1;
        for (int k = 0; k < bins; ++k) {
            if (row[k] != 0.0f) {
                if (last < 0) first = k;
                last = k;
            }
        }
        bandStart_.push_back(first);
        if (last >= first) bandWeights_.insert(bandWeights_.end(), row.begin() + first, row.begin() + last + 1);
        // bandOffset_ ends up with nMels + 1 prefix offsets, so band m's weights run from
        // bandOffset_[m] to bandOffset_[m + 1].
        bandOffset_.push_back(static_cast<int>(bandWeights_.size()));
    }

    // fftwf_alloc_* returns memory aligned for FFTW. If either allocation fails, both are released
    // and bad_alloc is thrown.
    frame_ = fftwf_alloc_real(nFFT);
    spectrum_ = fftwf_alloc_complex(bins);
    if (!frame_ || !spectrum_) {
        fftwf_free(frame_);
        fftwf_free(spectrum_);
        throw std::bad_alloc();
    }
    // FFTW_MEASURE may overwrite the arrays while timing trial transforms, which is why frame_ is
    // zeroed only after planning.
    fftSetup_ = FFTPlanner::plan([&] {
        return fftwf_plan_dft_r2c_1d(nFFT, frame_, static_cast<fftwf_complex*>(spectrum_), FFTW_MEASURE);
    });
    std::memset(frame_, 0, sizeof(float) * nFFT);
    // powerSpec_ starts as zeros, which logMel reads unchanged when there is no plan.
    powerSpec_.assign(bins, 0.0f);
}

AudioMelSpectrogram::~AudioMelSpectrogram() {
    // The plan is destroyed through the same FFTPlanner::plan wrapper used to create it.
    if (fftSetup_) FFTPlanner::plan([&] { fftwf_destroy_plan(static_cast<fftwf_plan>(fftSetup_)); });
    fftwf_free(frame_);
    fftwf_free(spectrum_);
}

void AudioMelSpectrogram::powerSpectrum() {
    if (!fftSetup_) return;  // no DFT for this length: every frame has zero power
    fftwf_execute(static_cast<fftwf_plan>(fftSetup_));
    const auto* bins = static_cast<const fftwf_complex*>(spectrum_);
    float* power = powerSpec_.data();
    const int count = nFFT_ / 2 + 1;
    // Power is the squared magnitude, re² + im², of each of the nFFT / 2 + 1 bins.
    for (int k = 0; k < count; ++k) power[k] = bins[k][0] * bins[k][0] + bins[k][1] * bins[k][1];
}

void AudioMelSpectrogram::logMel(float* out, size_t stride) const {
    const float* power = powerSpec_.data();
    const float* weights = bandWeights_.data();
    for (int m = 0; m < nMels_; ++m) {
        const float* p = power + bandStart_[m];
        const float* w = weights + bandOffset_[m];
        const int n = bandOffset_[m + 1] - bandOffset_[m];
        float energy = 0.0f;
        for (int k = 0; k < n; ++k) energy += w[k] * p[k];
        // Additive mode adds logFloor to every energy, and the other mode raises energies below it
        // up to it. Energy is non-negative, so the log argument is at least logFloor. For example,
        // energy 0 with floor 1e-10 gives about -23.03 in both modes.
        const float value = logFloorMode_ == LogFloorMode::additive ? energy + logFloor_ : std::max(energy, logFloor_);
        // stride lets the same loop write a contiguous column (stride 1) or one entry per mel row
        // of a mel-major matrix (stride numFrames).
        out[static_cast<size_t>(m) * stride] = std::log(value);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatLayout(std::span<const float> audio,
                                                                       float lastAudioSample, PaddingMode paddingMode,
                                                                       std::optional<int> expectedFrameCount,
                                                                       Layout layout, bool alwaysEmphasise) {
    const int64_t n = static_cast<int64_t>(audio.size());
    int64_t natural;
    // Pre-padded input fits (n - nFFT) / hop + 1 whole frames, and other modes count as if nFFT /
    // 2 zeros were added at each end. For example, n = 16000 with nFFT 400, hop 160 and window 400
    // gives 98 pre-padded frames and 101 otherwise.
    if (paddingMode == PaddingMode::prePadded) natural = std::max<int64_t>((n - nFFT_) / hopLength_ + 1, 0);
    else natural = (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    const int64_t frames = expectedFrameCount ? *expectedFrameCount : natural;
    // No frames or no audio returns nMels zeros, with counts 0 and 1.
    if (frames <= 0 || n == 0) return FlatResult{std::vector<float>(nMels_, 0.0f), 0, 1};
    // Keeps frames × nMels within 2^31, so the int counts and the output size stay bounded.
    if (frames > (int64_t{1} << 31) / std::max(nMels_, 1)) throw std::length_error("AudioMelSpectrogram: too many frames");

    // Rounds up to a multiple of padTo. For example, 101 frames with padTo 8 gives 104, and the 3
    // extra frames stay zero.
    const int64_t numFrames = (frames + padTo_ - 1) / padTo_ * padTo_;
    const int64_t padding = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    const int64_t total = n + 2 * padding;
    // computeFlat forces emphasise on. With preemph 0 each emphasised value still equals the
    // sample, so only the chosen loop changes.
    const bool emphasise = preemph_ != 0.0f || alwaysEmphasise;
    const float* samples = audio.data();
    // The padded, emphasised signal is produced frame by frame instead of as one copy of the input:
    // an hour of audio would otherwise cost a 230 MB buffer and its page faults.
    auto emphasised = [&](int64_t t) {
        if (!emphasise) return samples[t];
        // The first sample's predecessor is lastAudioSample, so a chunk continues the emphasis
        // from the previous chunk.
        return samples[t] - (t == 0 ? lastAudioSample : samples[t - 1]) * preemph_;
    };

    const size_t size = static_cast<size_t>(nMels_) * static_cast<size_t>(numFrames);
    std::vector<float> mel;
    // Mel-major output writes into a zeroed matrix. Frame-major output appends one column per
    // frame and is zero-filled to the padded size at the end.
    if (layout == Layout::melMajor) {
        mel.assign(size, 0.0f);
    } else {
        mel.reserve(size);
        adviseHugePages(mel.data(), size * sizeof(float));
    }
    std::vector<float> column(static_cast<size_t>(nMels_));
    // A window shorter than nFFT is centred in the frame. For example, nFFT 512 and winLength 400
    // leave 56 zeros on each side, and those stay zero because only the window span is rewritten.
    const int64_t offset = (nFFT_ - winLength_) / 2;
    const float* window = hannWindow_.data();
    std::memset(frame_, 0, sizeof(float) * nFFT_);
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t start = i * hopLength_ + offset;  // in padded coordinates
        // count is how much of the window lies inside the padded signal. Frames near the end get
        // fewer samples and zeros after them.
        const int64_t count = std::clamp<int64_t>(total - start, 0, winLength_);
        float* target = frame_ + offset;
        // Window positions [0, count) map to audio index start + j - padding; outside the audio they are
        // padding zeros, and past `count` the frame runs beyond the padded signal.
        const int64_t first = std::clamp<int64_t>(padding - start, 0, count);
        const int64_t last = std::clamp<int64_t>(padding + n - start, first, count);
        std::fill(target, target + first, 0.0f);
        int64_t j = first;
        // Audio index 0 has no predecessor inside the span, so it is emphasised with
        // lastAudioSample before the loops read source[j - 1].
        if (j < last && start + j - padding == 0) {
            target[j] = emphasised(0) * window[j];
            ++j;
        }
        const float* source = samples + (start - padding);
        if (emphasise) {
            for (; j < last; ++j) target[j] = (source[j] - source[j - 1] * preemph_) * window[j];
        } else {
            for (; j < last; ++j) target[j] = source[j] * window[j];
        }
        std::fill(target + last, target + winLength_, 0.0f);
        powerSpectrum();
        if (layout == Layout::frameMajor) {
            logMel(column.data(), 1);
            mel.insert(mel.end(), column.begin(), column.end());
        } else {
            // Frame i goes to column i of every mel row, numFrames apart.
            logMel(mel.data() + i, static_cast<size_t>(numFrames));
        }
    }
    if (layout == Layout::frameMajor) mel.resize(size, 0.0f);
    return FlatResult{std::move(mel), static_cast<int>(frames), static_cast<int>(numFrames)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    // Frame-major output with caller-chosen padding and frame count. Pre-emphasis applies only
    // when preemph is nonzero.
    return computeFlatLayout(audio, lastAudioSample, paddingMode, expectedFrameCount, Layout::frameMajor, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    // Always centred and mel-major, with the frame count derived from the audio.
    return computeFlatLayout(audio, lastAudioSample, PaddingMode::center, std::nullopt, Layout::melMajor, true);
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const int64_t n = static_cast<int64_t>(audio.size());
    // No padding or pre-emphasis here, and the window sits at the start of the frame rather than
    // centred. Division truncates toward zero, so audio shorter than the window by less than hop
    // still gives one zero-filled frame, e.g. n = 300 with window 400 and hop 160. A full case, n
    // = 16000, gives 98 frames.
    const int64_t frames = (n - winLength_) / hopLength_ + 1;
    if (frames <= 0) return NestedResult{{}, 0};
    NestedResult result;
    result.melLength = static_cast<int>(frames);
    result.mel.assign(1, std::vector<std::vector<float>>(nMels_, std::vector<float>(static_cast<size_t>(frames))));
    std::vector<float> column(nMels_);
    for (int64_t i = 0; i < frames; ++i) {
        // Cleared every frame, since only the first winLength entries are rewritten and the rest
        // must be zero.
        std::memset(frame_, 0, sizeof(float) * nFFT_);
        for (int j = 0; j < winLength_; ++j) {
            const int64_t index = i * hopLength_ + j;
            if (index < n) frame_[j] = audio[index] * hannWindow_[j];
        }
        powerSpectrum();
        logMel(column.data(), 1);
        // The result has one outer entry that holds nMels rows of frames values.
        for (int m = 0; m < nMels_; ++m) result.mel[0][m][i] = column[m];
    }
    return result;
}

}  // namespace vocalith
