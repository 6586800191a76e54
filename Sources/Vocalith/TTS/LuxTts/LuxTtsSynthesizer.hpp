#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesisResult.hpp"

namespace vocalith {

// One LuxTts synthesis pass: prompt and text tokens with the prompt recording (24000 Hz) in, 48000 Hz
// speech in the prompt's voice out, through the text encoder, four flow-matching steps and a vocoder.
// Holds no state of its own; passes may run concurrently.
class LuxTtsSynthesizer {
  public:
    LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store);

    LuxTtsSynthesisResult synthesize(const std::vector<int>& promptTokenIds,
                                     const std::vector<int>& textTokenIds,
                                     std::span<const float> promptAudio24k, float speed, uint64_t seed) const;

    // The pass's starting noise: T x 100 standard normal values from a SplitMix64 stream.
    static std::vector<float> startingNoise(size_t count, uint64_t seed);
    // Copies rows 0 ..< rowCount of a float32 output of rank 2 or more; other layouts are inferenceFailed.
    static void copyRows(const platform::ml::MultiArray& output, std::vector<float>& destination,
                         int64_t rowCount, int64_t rowLength, const std::string& stage);
    // A Float in the shortest form that reads back the same, with a ".0" on whole numbers ("0.0", "-1.5").
    static std::string shortestFloat(float value);

    const std::shared_ptr<LuxTtsModelStore>& store() const { return store_; }

  private:
    AppLogger logger_;
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace vocalith
