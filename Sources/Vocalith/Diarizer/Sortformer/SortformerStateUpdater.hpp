#pragma once

#include <cstdint>
#include <vector>

#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Diarizer/Sortformer/StreamingUpdateResult.hpp"
#include "Vocalith/Diarizer/SpeakerCacheCompressor.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Turns one model run into the next FIFO and speaker cache, and into the chunk's confirmed (core) and
// tentative (look-ahead) probabilities.
struct SortformerStateUpdater {
    AppLogger logger{"SortformerStateUpdater"};
    SortformerConfig config;

    explicit SortformerStateUpdater(SortformerConfig config_) : config(std::move(config_)) {}

    // `chunk` holds leftContext + core + rightContext embedding frames; `preds` the probabilities of the
    // cache, the FIFO and every chunk frame, in that order. Throws SortformerError when either is too
    // short (a chunk shorter than its two contexts included) or the state does not fit the
    // configuration; the state is then left exactly as it was.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunk,
                                          const std::vector<float>& preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    static std::vector<float> applySigmoid(const std::vector<float>& values);

private:
    void updateSilenceProfile(SortformerStreamingState& state, const float* embs, const float* preds,
                              std::int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    SpeakerCacheCompressor compressor() const;
};

}  // namespace vocalith
