#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// The first stage's output and the clustering stage's input. It keeps the sample source alive, since
// clustering reads samples again.
struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    int64_t embeddingCount() const { return static_cast<int64_t>(timedEmbeddings.size()); }
    int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace vocalith
