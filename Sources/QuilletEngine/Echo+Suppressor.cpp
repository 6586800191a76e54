/*
 * Keeps the previous block of residual and echo estimate. Each push builds a two-block frame of
 * previous plus current for both signals and transforms them. It then smooths per-bin powers,
 * turns their ratio into a gain applied to the residual spectrum, and inverse-transforms the
 * result. Overlap-add with the stored tail of the last frame releases one block. The first push
 * only stores, which is why output trails input by one block.
 */
#include "QuilletEngine/Echo+Suppressor.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace quillet::Echo {

Suppressor::Suppressor() {
    for (int i = 0; i < FFT::size; ++i) {
        // A sine window used both before the forward and after the inverse transform: the halves
        // of neighbouring frames are sin and cos of the same angle. Their squares sum to 1, so
        // overlap-add rebuilds the residual exactly where the gain is 1.
        window_[i] = static_cast<float>(std::sin((i + 0.5) * std::numbers::pi / FFT::size));
    }
    // The gains start at 1, so nothing is suppressed before the smoothed powers have built up.
    se_.fill(1e-9f);
    gain_.fill(1.0f);
}

std::optional<Suppressor::Block> Suppressor::push(std::span<const float> residual, std::span<const float> echo) {
    if (residual.size() < static_cast<std::size_t>(blockSize) || echo.size() < static_cast<std::size_t>(blockSize)) {
        throw std::invalid_argument("Echo suppressor blocks need 256 samples");
    }
    if (last_.empty()) {
        last_.assign(residual.begin(), residual.begin() + blockSize);
        lastEcho_.assign(echo.begin(), echo.begin() + blockSize);
        return std::nullopt;
    }
    constexpr int N = blockSize;
    constexpr int B = FFT::bins;
    for (int j = 0; j < N; ++j) {
        frameE_[j] = last_[j] * window_[j];
        frameE_[N + j] = residual[j] * window_[N + j];
        frameY_[j] = lastEcho_[j] * window_[j];
        frameY_[N + j] = echo[j] * window_[N + j];
    }
    fft_.forward(frameE_.data(), e_.data());
    fft_.forward(frameY_.data(), y_.data());
    for (int k = 0; k < B; ++k) {
        // Bin k has its real part at index k and its imaginary part at B + k.
        const float pe = e_[k] * e_[k] + e_[B + k] * e_[B + k];
        const float py = y_[k] * y_[k] + y_[B + k] * y_[B + k];
        se_[k] = 0.6f * se_[k] + 0.4f * pe;
        sy_[k] = 0.6f * sy_[k] + 0.4f * py;
        // Example: echo power half the residual power gives 1 - 0.25 = 0.75. A ratio of 1.8 or
        // more reaches the 0.1 floor.
        float g = 1.0f - 0.5f * sy_[k] / (se_[k] + 1e-12f);
        if (!(g >= 0.1f)) g = 0.1f;  // also catches NaN
        // A lower gain is taken at once, and a higher one is approached gradually: from 0.1 toward
        // 1, the next gain is 0.7 * 0.1 + 0.3 * 1 = 0.37.
        gain_[k] = g < gain_[k] ? g : 0.7f * gain_[k] + 0.3f * g;
        e_[k] *= gain_[k];
        e_[B + k] *= gain_[k];
    }
    fft_.inverse(e_.data(), o_.data());
    Block out;
    for (int j = 0; j < N; ++j) {
        // The previous frame's windowed second half is added to this frame's first half, which
        // yields the previous block.
        out[j] = overlap_[j] + o_[j] * window_[j];
        overlap_[j] = o_[N + j] * window_[N + j];
    }
    std::copy_n(residual.begin(), N, last_.begin());
    std::copy_n(echo.begin(), N, lastEcho_.begin());
    return out;
}

}  // namespace quillet::Echo
