#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Runs the powerset segmentation model on one chunk and decodes each frame's class into the binary
// activity of three local speakers. Keeps no state between calls; copies share the memory optimiser.
class SegmentationProcessor {
public:
    // [batch][frame][speaker], values 0 or 1.
    using Segments = std::vector<std::vector<std::vector<float>>>;
    struct Result {
        Segments segments;
        platform::ml::FeatureProvider featureProvider;
    };

    static constexpr int64_t classCount = 7;
    static constexpr int64_t localSpeakers = 3;

    SegmentationProcessor();

    // Feeds the first `chunkSize` samples (zero-padded when the chunk is shorter) to the model. Throws
    // DiarizerError (processingFailed) when the output is missing or breaks the powerset contract.
    Result getSegments(std::span<const float> audioChunk, const platform::ml::Model& segmentationModel,
                       int64_t chunkSize) const;

    // Class scores of batch 0 (frames x classes, row-major) to speaker activity.
    static Segments powersetConversion(const std::vector<float>& scores, int64_t frames, int64_t classes);

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
