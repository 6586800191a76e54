#include "QuilletEngine/FFT.hpp"

#include <fftw3.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "Vocalith/Shared/FFTPlanner.hpp"

namespace quillet {

namespace {

struct Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

const Plans& plans() {
    static const Plans shared = vocalith::FFTPlanner::plan([] {
        // Planned on buffers from fftwf_malloc: every instance's buffers come from there too, so they
        // share the alignment that the new-array execute calls require.
        float* real = fftwf_alloc_real(FFT::size);
        fftwf_complex* spectrum = fftwf_alloc_complex(FFT::bins);
        Plans made;
        if (real != nullptr && spectrum != nullptr) {
            // Estimated, not measured: the same plan every run keeps the results reproducible.
            made.forward = fftwf_plan_dft_r2c_1d(FFT::size, real, spectrum, FFTW_ESTIMATE);
            made.inverse = fftwf_plan_dft_c2r_1d(FFT::size, spectrum, real, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        }
        fftwf_free(real);
        fftwf_free(spectrum);
        return made;
    });
    if (shared.forward == nullptr || shared.inverse == nullptr) {
        throw std::runtime_error("Could not plan a 512-point transform");
    }
    return shared;
}

}  // namespace

FFT::FFT() {
    plans();
    real_ = fftwf_alloc_real(size);
    complex_ = reinterpret_cast<float*>(fftwf_alloc_complex(bins));
    if (real_ == nullptr || complex_ == nullptr) {
        fftwf_free(real_);
        fftwf_free(complex_);
        throw std::bad_alloc();
    }
}

FFT::~FFT() {
    fftwf_free(real_);
    fftwf_free(complex_);
}

// The buffers are scratch space only, so a copy needs fresh ones, not their contents.
FFT::FFT(const FFT&) : FFT() {}

FFT& FFT::operator=(const FFT&) { return *this; }

void FFT::forward(const float* samples, float* spectrum) {
    std::copy_n(samples, size, real_);
    fftwf_execute_dft_r2c(plans().forward, real_, reinterpret_cast<fftwf_complex*>(complex_));
    for (int k = 0; k < bins; ++k) {
        spectrum[k] = complex_[2 * k];
        spectrum[bins + k] = complex_[2 * k + 1];
    }
    // Exactly zero, whatever rounding left there.
    spectrum[bins] = 0.0f;
    spectrum[bins + 256] = 0.0f;
}

void FFT::inverse(const float* spectrum, float* samples) {
    for (int k = 0; k < bins; ++k) {
        complex_[2 * k] = spectrum[k];
        complex_[2 * k + 1] = spectrum[bins + k];
    }
    complex_[1] = 0.0f;
    complex_[2 * 256 + 1] = 0.0f;
    fftwf_execute_dft_c2r(plans().inverse, reinterpret_cast<fftwf_complex*>(complex_), real_);
    constexpr float scale = 1.0f / size;
    for (int n = 0; n < size; ++n) samples[n] = real_[n] * scale;
}

std::vector<float> FFT::forward(std::span<const float> samples) {
    if (samples.size() < static_cast<std::size_t>(size)) throw std::invalid_argument("FFT needs 512 samples");
    std::vector<float> spectrum(spectrumSize);
    forward(samples.data(), spectrum.data());
    return spectrum;
}

std::vector<float> FFT::inverse(std::span<const float> spectrum) {
    if (spectrum.size() < static_cast<std::size_t>(spectrumSize)) {
        throw std::invalid_argument("FFT needs a spectrum of 514 values");
    }
    std::vector<float> samples(size);
    inverse(spectrum.data(), samples.data());
    return samples;
}

}  // namespace quillet
