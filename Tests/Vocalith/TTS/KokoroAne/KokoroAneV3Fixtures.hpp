/*
 * Builds native-source parameters whose spectra have known answers, and serialises them into the
 * JSON form the loader reads, for use by the V3 native-source and pipeline tests.
 */
#pragma once

#include <cmath>
#include <string>

#include "Vocalith/TTS/KokoroAne/KokoroAneV3NativeSource.hpp"

namespace kokoro_test {

// A plain 20-tap DFT (no window) with weights 0.1...0.9, so spectra have textbook answers.
inline vocalith::KokoroAneV3NativeSource::Parameters dftParameters(float bias = 0.05f) {
    vocalith::KokoroAneV3NativeSource::Parameters p;
    for (int k = 1; k <= 9; ++k) p.linearWeights.push_back(0.1f * static_cast<float>(k));
    p.linearBias = bias;
    // Eleven bins of twenty taps are stored bin-major, with cos and -sin of 2π·b·t/20, so each
    // basis holds 220 values and bin 10 is the Nyquist bin.
    for (int b = 0; b < 11; ++b) {
        for (int t = 0; t < 20; ++t) {
            const double angle = 2.0 * M_PI * b * t / 20.0;
            p.realBasis.push_back(static_cast<float>(std::cos(angle)));
            p.imagBasis.push_back(static_cast<float>(-std::sin(angle)));
        }
    }
    return p;
}

inline std::string jsonNumbers(const std::vector<float>& values) {
    std::string text = "[";
    // std::to_string prints six decimals, so values survive the round trip only to about 1e-6.
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    return text + "]";
}

inline std::string nativeSourceJson(const vocalith::KokoroAneV3NativeSource::Parameters& p) {
    // The loader is expected to tolerate the extra key, since loading this text must succeed.
    return "{\"linear_weights\": " + jsonNumbers(p.linearWeights) + ", \"linear_bias\": " +
           std::to_string(p.linearBias) + ", \"real_basis\": " + jsonNumbers(p.realBasis) +
           ", \"imag_basis\": " + jsonNumbers(p.imagBasis) + ", \"extra\": 1}";
}

}  // namespace kokoro_test
