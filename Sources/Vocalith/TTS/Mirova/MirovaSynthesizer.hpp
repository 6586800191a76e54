#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Vocalith/TTS/Mirova/MirovaModelStore.hpp"
#include "Vocalith/TTS/Mirova/MirovaVariant.hpp"

namespace vocalith {

// One chunk of interspersed Mirova ids to 24 kHz samples in [-1, 1]: the encoder's prior, expanded by the
// predicted durations, seeded noise, then the smallest synthesizer bucket that holds the frames.
struct MirovaSynthesizer {
    std::shared_ptr<MirovaModelStore> store;
    MirovaVariant variant = MirovaVariant::micro();

    // Throws MirovaError.
    std::vector<float> synthesize(const std::vector<int32_t>& tokens, float noiseScale, float speed,
                                  uint64_t noiseSeed) const;
};

}  // namespace vocalith
