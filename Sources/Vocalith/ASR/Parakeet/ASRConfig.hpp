#pragma once

#include <cstdint>
#include <optional>

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace vocalith {

// Configuration of the batch recogniser.
struct ASRConfig {
    int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    int64_t encoderHiddenSize = 1024;
    int64_t parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    int64_t streamingThreshold = 480000;
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;

    // Concurrency below 2 becomes 1; the seam gap is at least 0.5 s (NaN becomes 0.5).
    explicit ASRConfig(int64_t sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::defaults(),
                       int64_t encoderHiddenSize = 1024, int64_t parallelChunkConcurrency = 4,
                       bool streamingEnabled = true, int64_t streamingThreshold = 480000,
                       std::optional<bool> melChunkContext = std::nullopt, bool dualDecodeArbitration = false,
                       bool seamGapRepair = true, double seamGapRepairMinGapSeconds = 1.5);

    bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

    // The shared default configuration; every call returns a copy.
    static ASRConfig defaults();

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace vocalith
