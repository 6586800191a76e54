/*
 * Builds the batch recogniser's configuration, normalising two arguments on the way in, and keeps
 * one shared default instance. Every other argument is stored as passed, and tdtConfig is moved
 * in.
 */
#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"

#include <cmath>
#include <utility>

namespace vocalith {

ASRConfig::ASRConfig(int64_t sampleRate, TdtConfig tdtConfig, int64_t encoderHiddenSize,
                     int64_t parallelChunkConcurrency, bool streamingEnabled, int64_t streamingThreshold,
                     std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                     double seamGapRepairMinGapSeconds)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(parallelChunkConcurrency > 1 ? parallelChunkConcurrency : 1),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                         : std::max(seamGapRepairMinGapSeconds, 0.5)) {}

ASRConfig ASRConfig::defaults() {
    static const ASRConfig shared;  // initialised once, thread-safely
    return shared;
}

}  // namespace vocalith
