#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// The log-mel frames of a whole recording, cut into the chunks the streaming diarizer would cut. Every
// length here counts mel frames.
struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;  // frame-major, from the left context to the end of the right context
        std::int64_t chunkLength = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    std::int64_t numChunks = 0;
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;

    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

    // Only chunks whose whole right context exists: the last frames short of a core and its look-ahead
    // are never yielded.
    std::optional<Chunk> next();

    // The extractor both the streaming and the whole-recording paths use, so they see the same features.
    static std::unique_ptr<AudioMelSpectrogram> makeExtractor();
};

}  // namespace vocalith
