#pragma once

#include "QuilletEngine/FFT.hpp"

#include <array>
#include <span>
#include <vector>

namespace quillet::Echo {

// Partitioned-block frequency-domain adaptive filter over 16 blocks of 256 samples (256 ms): a
// background filter adapts, and a foreground filter, which takes over the background only when that
// leaves clearly less error, gives the echo estimate.
class Filter {
public:
    static constexpr int blockSize = 256;
    static constexpr int partitions = 16;
    static constexpr int bins = FFT::bins;
    static constexpr int spectrumSize = FFT::spectrumSize;

    struct Step {
        std::array<float, blockSize> echo;
        std::array<float, blockSize> residual;
    };

    Filter();

    // Both arguments hold at least 256 samples; only the first 256 are used.
    Step step(std::span<const float> mic, std::span<const float> reference);

    // The time-domain frame (512 samples) predicted from the reference history by `weights`
    // (16 spectra of 514 values, one after the other); its second half is the current block's echo.
    std::vector<float> predict(std::span<const float> weights);

    // 16 spectra of 514 values, one after the other.
    const std::vector<float>& background() const { return background_; }
    const std::vector<float>& foreground() const { return foreground_; }
    int constrainNext() const { return constrainNext_; }

private:
    const float* history(int p) const { return history_.data() + ((head_ + p) % partitions) * spectrumSize; }
    void predictBoth();
    void adapt();
    void constrain();

    FFT fft_;
    std::vector<float> background_;
    std::vector<float> foreground_;
    std::vector<float> history_;  // a ring: entry p (p blocks ago) is slot (head_ + p) mod 16
    int head_ = 0;
    std::array<float, bins> power_;
    std::array<float, FFT::size> refFrame_{};
    std::array<float, FFT::size> errFrame_{};
    float micEnergy_ = 0.0f;
    float backgroundLeft_ = 0.0f;
    float foregroundLeft_ = 0.0f;
    int constrainNext_ = 0;

    // Scratch, kept to avoid allocating per block.
    std::array<float, spectrumSize> yb_{}, yf_{}, spectrum_{};
    std::array<float, FFT::size> frameB_{}, frameF_{};
};

}  // namespace quillet::Echo
