#pragma once

#include <span>
#include <vector>

namespace quillet {

// 512-point real transform in the echo canceller's spectrum layout: the real parts of bins 0 ... 256 at
// indices 0 ... 256, then their imaginary parts at 257 ... 513. The forward transform gives the textbook
// values; the inverse divides by 512, so the two round-trip.
//
// Each instance owns its work buffers (an instance is used by one caller at a time); the transform plans
// are made once per process and shared.
class FFT {
public:
    static constexpr int size = 512;
    static constexpr unsigned log2n = 9;
    static constexpr int bins = 257;
    static constexpr int spectrumSize = 514;

    FFT();
    ~FFT();
    FFT(const FFT& other);
    FFT& operator=(const FFT& other);

    // `samples` holds 512 values, `spectrum` 514; they must not overlap.
    void forward(const float* samples, float* spectrum);
    void inverse(const float* spectrum, float* samples);

    std::vector<float> forward(std::span<const float> samples);
    std::vector<float> inverse(std::span<const float> spectrum);

private:
    float* real_ = nullptr;     // 512 time-domain samples
    float* complex_ = nullptr;  // 257 interleaved (re, im) pairs
};

}  // namespace quillet
