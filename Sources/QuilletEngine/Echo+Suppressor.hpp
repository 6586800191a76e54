#pragma once

#include "QuilletEngine/FFT.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace quillet::Echo {

// Spectral suppression of the echo the adaptive filter leaves behind: per bin, a gain that falls at once
// and recovers slowly, from the ratio of echo-estimate power to residual power. Sine-windowed frames of
// two blocks with overlap-add, so every output is one block late.
class Suppressor {
public:
    static constexpr int blockSize = 256;
    using Block = std::array<float, blockSize>;

    Suppressor();

    // 256 residual and 256 echo-estimate samples; answers the previous block's suppressed samples,
    // nothing for the first block.
    std::optional<Block> push(std::span<const float> residual, std::span<const float> echo);

    // The last block's residual, not yet released; empty before the first push.
    const std::vector<float>& last() const { return last_; }
    const std::array<float, FFT::bins>& gain() const { return gain_; }

private:
    FFT fft_;
    std::array<float, FFT::size> window_;
    std::array<float, FFT::bins> se_;
    std::array<float, FFT::bins> sy_{};
    std::array<float, FFT::bins> gain_;
    std::array<float, FFT::size> frameE_{};
    std::array<float, FFT::size> frameY_{};
    std::array<float, blockSize> overlap_{};
    std::vector<float> lastEcho_;
    std::vector<float> last_;
    std::array<float, FFT::spectrumSize> e_{}, y_{};
    std::array<float, FFT::size> o_{};
};

}  // namespace quillet::Echo
