#pragma once

#include <cstdint>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3ChunkResult.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"

namespace vocalith {

// Carries the FIFO and the speaker cache from one model run to the next, and picks the chunk's final
// probabilities out of the model's outputs.
struct Nemotron3StateUpdater {
    Nemotron3Config config;
    std::vector<float> silenceEmbedding;

    Nemotron3StateUpdater(Nemotron3Config config_, std::vector<float> silenceEmbedding_)
        : config(std::move(config_)), silenceEmbedding(std::move(silenceEmbedding_)) {}

    // `predictions` and `highResPredictions` cover the cache, the FIFO and then the chunk (left context
    // first); `chunkEmbeddings` the chunk. Outputs too short for the state and the chunk throw
    // Nemotron3Error::inferenceFailed, a state or silence vector that does not fit the configuration
    // Nemotron3Error::invalidState; either way the state is left as it was.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, const std::vector<float>& chunkEmbeddings,
                                std::int64_t chunkEncLength, const std::vector<float>& predictions,
                                const std::vector<float>& highResPredictions, std::int64_t lc,
                                std::int64_t rc) const;

    struct CompressedCache {
        std::vector<float> embeddings;   // spkcacheLen x preEncoderDims
        std::vector<float> predictions;  // spkcacheLen x numSpeakers
    };
    // Keeps the frames that best represent each speaker, plus its silence slots.
    CompressedCache compressSpkcache(const std::vector<float>& embs, const std::vector<float>& preds,
                                     std::int64_t frameCount) const;
};

}  // namespace vocalith
