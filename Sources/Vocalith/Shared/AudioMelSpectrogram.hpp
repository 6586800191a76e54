#pragma once

#include <optional>
#include <span>
#include <vector>

namespace vocalith {

// Log-mel features as the library's models were trained on: pre-emphasis carried across chunks,
// optional centre padding, a Hann window centred in an FFT-length frame, the power spectrum, a
// Slaney mel filterbank with area normalisation and a floored natural logarithm.
// An instance reuses scratch buffers, so it serves one caller at a time.
class AudioMelSpectrogram {
public:
    enum class LogFloorMode { additive, clamped };
    enum class PaddingMode { center, prePadded };
    static constexpr float defaultPreemph = 0.97f;

    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // 1 x nMels x frames
        int melLength = 0;
    };
    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };

    // Throws std::invalid_argument for sizes no frame can be made from (non-positive rate, DFT length
    // or hop, a window longer than the DFT, negative band count).
    AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph, int padTo,
                        float logFloor, LogFloorMode logFloorMode, bool windowPeriodic);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Window at the start of each frame, no padding or pre-emphasis.
    NestedResult compute(std::span<const float> audio);
    // Centre-padded, mel-major: band j of frame i at i + numFrames * j.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major: band j of frame i at i * nMels + j.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
    }

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }
    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    int nMels() const { return nMels_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);

private:
    enum class Layout { frameMajor, melMajor };
    FlatResult computeFlatLayout(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                 std::optional<int> expectedFrameCount, Layout layout, bool alwaysEmphasise);
    // frame_ (nFFT samples) -> powerSpec_.
    void powerSpectrum();
    // powerSpec_ -> nMels log energies at out[j * stride].
    void logMel(float* out, size_t stride) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;

    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Each band touches only a few bins: its non-zero run [start, start + weights) is kept packed.
    std::vector<int> bandStart_;
    std::vector<int> bandOffset_;  // nMels + 1 offsets into bandWeights_
    std::vector<float> bandWeights_;

    void* fftSetup_ = nullptr;
    float* frame_ = nullptr;    // nFFT real samples (DFT input)
    void* spectrum_ = nullptr;  // nFFT/2 + 1 complex bins (DFT output)
    std::vector<float> powerSpec_;
};

}  // namespace vocalith
