#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// The log-mel input of the Nemotron encoders: the shared front end at its standard settings (16 kHz,
// 512-point transform, 160-sample hop, 400-sample symmetric Hann window, pre-emphasis 0.97, additive 2^-24
// log floor), laid out mel-bin-major as [1, nMels, frames]. Copies share one front end and its scratch
// buffers, so an extractor and its copies serve one caller at a time.
struct NemotronMelExtractor {
    std::shared_ptr<AudioMelSpectrogram> mel;
    int64_t nMels = 0;
    int64_t hopLength = 160;

    // Throws std::invalid_argument for a mel count the front end cannot make.
    explicit NemotronMelExtractor(int64_t nMels);

    // One chunk analysed on its own (pre-emphasis starts afresh, centred framing): n samples give
    // (n + 112) / 160 + 1 frames. Fails only when the array cannot be allocated.
    platform::ml::MultiArray melSpectrogram(std::span<const float> samples) const;
};

}  // namespace vocalith
