#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

namespace vocalith {

// The batch recogniser as the sliding-window loop uses it: one window at a time, continuing a stream.
// The recogniser runs on an AsrManager (see forAsrManager); sessions and tests may lend another.
class SlidingWindowBatchDecoder {
  public:
    virtual ~SlidingWindowBatchDecoder() = default;

    // Decoder layers of the loaded model set, for making decoder states.
    virtual int64_t decoderLayerCount() const = 0;
    virtual int64_t sampleRate() const = 0;
    virtual AsrManager::ChunkTranscription transcribeChunk(
        const std::vector<float>& samples, TdtDecoderState& decoderState,
        const std::vector<int64_t>& previousTokens, const std::vector<int64_t>& previousTokenTimestamps,
        int64_t globalFrameOffset, bool isLastChunk, std::optional<Language> language) = 0;
    virtual std::string convertTokensToText(const std::vector<int64_t>& tokenIds) const = 0;
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences) const = 0;
    virtual float calculateConfidence(int64_t tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const = 0;
    // Releases the models.
    virtual void cleanup() = 0;

    static std::shared_ptr<SlidingWindowBatchDecoder> forAsrManager(std::shared_ptr<AsrManager> manager);
};

}  // namespace vocalith
