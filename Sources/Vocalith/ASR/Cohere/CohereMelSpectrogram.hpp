#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vocalith {

// The Cohere encoder's features: pre-emphasis, centre-padded frames under a symmetric Hann window, spectral
// magnitudes to a power, a Slaney mel filterbank, a guarded natural logarithm and per-band mean and variance
// normalisation over the frames that carry audio. Immutable after construction; `compute` keeps its
// scratch to itself, so one extractor may serve several threads.
class CohereMelSpectrogram {
public:
    struct Config {
        int64_t sampleRate = 16000;
        int64_t winLength = 400;
        int64_t hopLength = 160;
        int64_t nMels = 128;
        float fMin = 0.0f;
        float fMax = 8000.0f;
        float preemph = 0.97f;
        float magPower = 2.0f;
        float logZeroGuard = 5.9604645e-08f;  // 2^-24
        float cmvnEpsilon = 1e-5f;
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // mel[band][frame]
        int64_t validFrames = 0;
    };

    // Throws CohereAsrError (invalidInput) for a hop below 1, a negative band count, a setting that is not a
    // finite number, or a transform that cannot be set up.
    explicit CohereMelSpectrogram(const Config& config);
    // The Cohere model's front end.
    CohereMelSpectrogram();
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    Output compute(std::span<const float> audio) const;
    int64_t validFrameCount(int64_t samples) const;

    // Every row fitted to `fixedFrames` (cut, or extended with zeros), and the frames of it that carry audio.
    static std::pair<std::vector<std::vector<float>>, int64_t> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                             int64_t validFrames, int64_t fixedFrames);
    // nMels rows of nFFT / 2 + 1 weights, each band's triangle normalised to its area.
    static std::vector<std::vector<float>> slaneyMelFilter(int64_t sampleRate, int64_t nFFT, int64_t nMels, float fMin,
                                                           float fMax);

    const Config& config() const { return config_; }
    int64_t nFFT() const { return nFFT_; }
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

private:
    Config config_;
    int64_t nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // Each band's non-zero run of bins, [first, last).
    std::vector<std::pair<int64_t, int64_t>> bandBins_;
    void* fftSetup_ = nullptr;
};

}  // namespace vocalith
