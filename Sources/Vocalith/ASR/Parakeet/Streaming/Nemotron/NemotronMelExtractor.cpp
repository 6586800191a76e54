/*
 * Turns 16 kHz samples into the encoder's [1, nMels, frames] float32 log-mel array. The
 * constructor builds one shared front end, and each call copies that front end's flat mel-major
 * output straight into a new array. The constructor also rejects band counts that the front end's
 * int parameter cannot hold.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vocalith {

namespace ml = platform::ml;

namespace {

int melCount(int64_t nMels) {
    // The bounds keep the narrowing cast below from wrapping, so a count of 0 or 2^31 throws here,
    // before any front end is built.
    if (nMels < 1 || nMels > std::numeric_limits<int>::max()) {
        throw std::invalid_argument("Mel band count " + std::to_string(nMels) + " is out of range");
    }
    return static_cast<int>(nMels);
}

}  // namespace

NemotronMelExtractor::NemotronMelExtractor(int64_t bands)
    : mel(std::make_shared<AudioMelSpectrogram>(16000, melCount(bands), 512, 160, 400,
                                                AudioMelSpectrogram::defaultPreemph, 1, std::ldexp(1.0f, -24),
                                                AudioMelSpectrogram::LogFloorMode::additive, false)),
      nMels(bands) {}

ml::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // The front end's mel-major layout is the encoder's, so no transposition is needed.
    const AudioMelSpectrogram::FlatResult result = mel->computeFlat(samples, 0.0f);
    const int64_t frames = result.numFrames;
    // Guards the memcpy, which copies result.mel.size() floats into an array sized nMels * frames;
    // the two sizes must agree.
    if (frames < 1 || result.mel.size() != static_cast<std::size_t>(nMels * frames)) {
        throw std::logic_error("Mel front end returned " + std::to_string(result.mel.size()) +
                               " values for " + std::to_string(frames) + " frames");
    }
    ml::MultiArray array({1, nMels, frames}, ml::DataType::float32);
    std::memcpy(array.data<float>(), result.mel.data(), result.mel.size() * sizeof(float));
    return array;
}

}  // namespace vocalith
