#pragma once

#include <array>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// Slides the segmentation window over a sample source, runs the model on batches of up to 32 windows (fewer
// when the model's preferred batch limit is lower) and decodes each frame's powerset class into the
// activity of three local speakers. One call at a time per processor: the pooled input arrays are shared
// between calls.
class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    static constexpr int64_t maxBatchSize = 32;
    static constexpr int64_t localSpeakers = 3;
    // Class index -> local speakers; class 0 is non-speech.
    static const std::array<std::vector<int>, 8>& powerset();

    OfflineSegmentationProcessor();

    // Every window of the source, handed to `chunkHandler` (until it answers stop) as soon as it is decoded.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stop = {});

private:
    AppLogger logger_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace vocalith
