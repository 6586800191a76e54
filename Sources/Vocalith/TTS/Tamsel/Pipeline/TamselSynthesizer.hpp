#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/Shared/TtsGaussianNoise.hpp"

namespace vocalith {

// The Tamsel inference core: one chunk of phoneme ids through the text model (durations and features per
// token), the features repeated frame by frame, and the acoustic model with seeded noise to 24 kHz
// samples. Stateless; the models are the caller's. Feature arrays are flat, channels by time: channel c
// at step t sits at c × T + t.
class TamselSynthesizer {
public:
    TamselSynthesizer() = delete;

    // The chunk's samples, 600 per frame, as the acoustic model wrote them. Throws TamselError
    // (inputProcessingFailed, durationOverflow, predictionFailed).
    static std::vector<float> synthesize(std::span<const int32_t> inputIds, float speed, uint64_t noiseSeed,
                                         const platform::ml::Model& text, const platform::ml::Model& acoustic);

    // Frames per token: duration / speed rounded half to even, at least 1. Throws TamselError
    // (predictionFailed) for a duration that gives no finite frame count within 32 bits.
    static std::vector<int64_t> frameCounts(std::span<const float> durations, float speed);

    // Each token's column of `values` (channels × N) written counts[k] times: channels × sum(counts).
    static std::vector<float> expand(std::span<const float> values, int64_t channels, std::span<const int64_t> counts);

    // `count` standard normal values of the seed, seed 0 standing for 0x9E3779B97F4A7C15.
    static std::vector<float> noise(uint64_t seed, size_t count);

private:
    static void expandInto(std::span<const float> values, int64_t channels, std::span<const int64_t> counts, float* out);
    static TtsGaussianNoise noiseGenerator(uint64_t seed);
    static platform::ml::FeatureProvider predict(const platform::ml::Model& model,
                                                 const platform::ml::FeatureProvider::Dictionary& inputs);
    // The output as channels × time values, read through the array's own strides.
    static std::vector<float> readChannelsByTime(const platform::ml::FeatureProvider& outputs, const std::string& name,
                                                 int64_t channels, int64_t time);
};

}  // namespace vocalith
