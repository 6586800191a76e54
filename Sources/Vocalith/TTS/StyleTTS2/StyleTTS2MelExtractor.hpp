#pragma once

#include <span>
#include <utility>
#include <vector>

namespace vocalith {

// The normalised log-mel spectrogram the reference encoder takes: reflect padding, a periodic Hann window
// centred in the transform, the power spectrum, an HTK mel filter bank laid out for `filterSampleRate`
// (whatever the audio's real rate) and (ln(eps + energy) - mean) / std.
class StyleTTS2MelExtractor {
public:
    // Throws std::invalid_argument for a window longer than the transform, a hop below 1 or a negative size.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    ~StyleTTS2MelExtractor();
    StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
    StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

    // (mel, frames): nMels x frames values, band major. Calls on one extractor must not overlap.
    std::pair<std::vector<float>, int> compute(std::span<const float> audio);

    const std::vector<float>& window() const { return window_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }
    int nFreqBins() const { return nFreqBins_; }

    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);
    static std::vector<float> reflectPad(std::span<const float> samples, int pad);

private:
    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    float* frame_ = nullptr;
    void* spectrum_ = nullptr;
    void* fftSetup_ = nullptr;
    std::vector<float> power_;
};

}  // namespace vocalith
