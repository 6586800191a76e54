#pragma once

#include <span>
#include <vector>

namespace vocalith {

// The prompt's log-mel frames that condition the LuxTts decoder: 24000 Hz, 1024-point spectrum
// magnitudes, hop 256, 100 HTK mel bands without area normalisation, natural log floored at 1e-7.
// One extractor serves one caller at a time.
class LuxTtsMelExtractor {
  public:
    LuxTtsMelExtractor();
    ~LuxTtsMelExtractor();
    LuxTtsMelExtractor(const LuxTtsMelExtractor&) = delete;
    LuxTtsMelExtractor& operator=(const LuxTtsMelExtractor&) = delete;

    // Samples divided by the hop, halves rounded up.
    static int frameCount(int sampleCount);
    // Frames of 100 values; fewer than 128 samples give none.
    std::vector<std::vector<float>> extract(std::span<const float> audio);

    const std::vector<float>& hannWindow() const { return *hannWindow_; }
    // Row-major: band m, then bin k (513 bins).
    const std::vector<float>& melFilterbankFlat() const { return *melFilterbankFlat_; }

    const int nFFT;
    const int hop;
    const int nMels;
    const int sampleRate;

  private:
    const std::vector<float>* hannWindow_;
    const std::vector<float>* melFilterbankFlat_;
    float* frame_ = nullptr;
    void* spectrum_ = nullptr;
    void* fftSetup_ = nullptr;
};

}  // namespace vocalith
