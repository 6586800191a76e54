/*
 * Predicts the echo in 256-sample microphone blocks from the reference with a frequency-domain
 * adaptive filter split into partitions over a ring of past reference spectra. Each step shifts
 * the reference into an overlap-save frame, transforms it into the newest history slot and updates
 * the smoothed per-bin power. It then predicts with two weight sets: the background adapts every
 * step, while the foreground's prediction is the one returned. Smoothed error energies decide when
 * one set replaces the other, and after each adaptation one background partition is cut back to
 * 256 taps.
 */
#include "QuilletEngine/Echo+Filter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quillet::Echo {

namespace {

constexpr int B = Filter::bins;
constexpr int N = Filter::blockSize;

// Y += W x X per bin (complex), over the spectrum layout.
inline void multiplyAdd(const float* w, const float* x, float* y) {
    const float* wr = w;
    const float* wi = w + B;
    const float* xr = x;
    const float* xi = x + B;
    float* yr = y;
    float* yi = y + B;
    for (int k = 0; k < B; ++k) {
        yr[k] += wr[k] * xr[k] - wi[k] * xi[k];
        yi[k] += wr[k] * xi[k] + wi[k] * xr[k];
    }
}

}  // namespace

Filter::Filter()
    : background_(partitions * spectrumSize, 0.0f),
      foreground_(partitions * spectrumSize, 0.0f),
      history_(partitions * spectrumSize, 0.0f) {
    power_.fill(0.000001f);
}

// Unlike step(), returns the whole inverse frame for the given weights and leaves the filter's own
// weights untouched.
std::vector<float> Filter::predict(std::span<const float> weights) {
    if (weights.size() < static_cast<std::size_t>(partitions * spectrumSize)) {
        throw std::invalid_argument("Echo filter weights need 16 spectra");
    }
    std::array<float, spectrumSize> y{};
    for (int p = 0; p < partitions; ++p) multiplyAdd(weights.data() + p * spectrumSize, history(p), y.data());
    std::vector<float> frame(FFT::size);
    fft_.inverse(y.data(), frame.data());
    return frame;
}

void Filter::predictBoth() {
    yb_.fill(0.0f);
    yf_.fill(0.0f);
    for (int p = 0; p < partitions; ++p) {
        const float* x = history(p);
        multiplyAdd(background_.data() + p * spectrumSize, x, yb_.data());
        multiplyAdd(foreground_.data() + p * spectrumSize, x, yf_.data());
    }
    fft_.inverse(yb_.data(), frameB_.data());
    fft_.inverse(yf_.data(), frameF_.data());
}

Filter::Step Filter::step(std::span<const float> mic, std::span<const float> reference) {
    if (mic.size() < static_cast<std::size_t>(N) || reference.size() < static_cast<std::size_t>(N)) {
        throw std::invalid_argument("Echo filter blocks need 256 samples");
    }
    const float* m = mic.data();
    const float* r = reference.data();

    // The frame keeps the previous block in its first half and the new block in its second half,
    // as overlap-save needs.
    std::copy(refFrame_.begin() + N, refFrame_.end(), refFrame_.begin());
    std::copy_n(r, N, refFrame_.begin() + N);
    // The head moves back one slot, so the oldest spectrum is overwritten by the newest.
    head_ = (head_ + partitions - 1) % partitions;
    float* x = history_.data() + head_ * spectrumSize;
    fft_.forward(refFrame_.data(), x);

    // Per-bin reference power, smoothed with weights 0.9 and 0.1; it sets the step size in
    // adapt().
    for (int k = 0; k < B; ++k) power_[k] = 0.9f * power_[k] + 0.1f * (x[k] * x[k] + x[B + k] * x[B + k]);

    predictBoth();

    Step out;
    float em = 0.0f, eb = 0.0f, ef = 0.0f, er = 0.0f;
    for (int j = 0; j < N; ++j) {
        // Only the second half of the inverse frame is a valid linear convolution, hence the
        // offset N.
        const float errorB = m[j] - frameB_[N + j];
        const float errorF = m[j] - frameF_[N + j];
        out.echo[j] = frameF_[N + j];
        out.residual[j] = errorF;
        // With the first half zeroed, the error spectrum in adapt() holds only this block's
        // background error.
        errFrame_[j] = 0.0f;
        errFrame_[N + j] = errorB;
        em += m[j] * m[j];
        eb += errorB * errorB;
        ef += errorF * errorF;
        er += r[j] * r[j];
    }

    // A non-finite error resets both weight sets; this block's output is still returned as
    // computed.
    if (!std::isfinite(eb) || !std::isfinite(ef)) {
        std::fill(background_.begin(), background_.end(), 0.0f);
        std::fill(foreground_.begin(), foreground_.end(), 0.0f);
        return out;
    }

    micEnergy_ = 0.8f * micEnergy_ + 0.2f * em;
    backgroundLeft_ = 0.8f * backgroundLeft_ + 0.2f * eb;
    foregroundLeft_ = 0.8f * foregroundLeft_ + 0.2f * ef;

    // Example: mic 1.0, background 0.5, foreground 1.0: 0.5 is below 1.0 and below 0.63, so the
    // background replaces the foreground.
    if (backgroundLeft_ < micEnergy_ && backgroundLeft_ < 0.63f * foregroundLeft_) {
        foreground_ = background_;
        foregroundLeft_ = backgroundLeft_;
    } else if (micEnergy_ > 0.0f && 1.5f * micEnergy_ < foregroundLeft_) {
        // The foreground makes the signal louder than it was.
        std::fill(foreground_.begin(), foreground_.end(), 0.0f);
        foregroundLeft_ = micEnergy_;
    }
    // A background whose error exceeds four times the microphone energy has diverged and restarts
    // from the foreground.
    if (micEnergy_ > 0.0f && 4.0f * micEnergy_ < backgroundLeft_) {
        background_ = foreground_;
        backgroundLeft_ = foregroundLeft_;
    }

    // Adaptation is skipped for a nearly silent reference block.
    if (!(er > 0.0000256f)) return out;
    adapt();
    constrain();
    return out;
}

void Filter::adapt() {
    float* e = spectrum_.data();
    fft_.forward(errFrame_.data(), e);
    // The regulariser follows the largest bin power, so quiet bins do not get huge steps.
    const float delta = 0.0001f * *std::max_element(power_.begin(), power_.end()) + 1e-10f;
    // mu x E per bin, shared by all partitions.
    std::array<float, B> gr, gi;
    for (int k = 0; k < B; ++k) {
        // The step in each bin falls as that bin's reference power rises.
        const float mu = 0.5f / (delta + 16.0f * power_[k]);
        gr[k] = mu * e[k];
        gi[k] = mu * e[B + k];
    }
    for (int p = 0; p < partitions; ++p) {
        const float* xp = history(p);
        const float* xr = xp;
        const float* xi = xp + B;
        float* wr = background_.data() + p * spectrumSize;
        float* wi = wr + B;
        // W += mu conj(X) E
        for (int k = 0; k < B; ++k) {
            wr[k] += xr[k] * gr[k] + xi[k] * gi[k];
            wi[k] += xr[k] * gi[k] - xi[k] * gr[k];
        }
    }
}

void Filter::constrain() {
    // One partition per block is cut back to 256 taps: the circular convolution of the overlap-save
    // frame would otherwise wrap the impulse response around.
    float* w = background_.data() + constrainNext_ * spectrumSize;
    // frameB_ serves as scratch here; its prediction has already been used in step().
    fft_.inverse(w, frameB_.data());
    std::fill(frameB_.begin() + N, frameB_.end(), 0.0f);
    fft_.forward(frameB_.data(), w);
    // Round robin, so each partition is constrained once every `partitions` adaptations.
    constrainNext_ = (constrainNext_ + 1) % partitions;
}

}  // namespace quillet::Echo
