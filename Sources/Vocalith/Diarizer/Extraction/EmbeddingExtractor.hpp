#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Runs the speaker-embedding model on one chunk once per speaker mask. No lock: one call at a time.
class EmbeddingExtractor {
public:
    static constexpr int64_t windowSamples = 160000;
    static constexpr int64_t embeddingSize = 256;
    static constexpr int64_t halfWindow = 80000;

    explicit EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel);

    // One raw 256-value embedding per mask, in mask order; 256 zeros for a mask whose sum is below
    // `minActivityThreshold` or when the model gives no "embedding". All masks must be equally long.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    // The 256 values of row `speakerIndex`; throws DiarizerError (processingFailed) when the array is shorter.
    std::vector<float> extractEmbeddingOptimized(const platform::ml::MultiArray& output, int64_t speakerIndex);
    // Lays the audio into the waveform array, repeating a short clip until the first row is full.
    void fillWaveformBuffer(std::span<const float> audio, const platform::ml::MultiArray& buffer);

private:
    std::shared_ptr<platform::ml::Model> wespeakerModel_;
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
