#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

namespace vocalith {

// Symbol ids and a reference mel to 24 kHz samples through the eight-model chain, with the glue arithmetic
// between the models done here. Keeps nothing between calls, so calls may overlap.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // `referenceMel` holds 80 x referenceMelFrames values, band major. Throws StyleTTS2Error.
    std::vector<float> synthesize(const std::vector<int32_t>& tokenIds, const std::vector<float>& referenceMel,
                                  int referenceMelFrames, float alpha, float beta, uint64_t noiseSeed) const;

private:
    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace vocalith
