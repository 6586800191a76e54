/*
 * Holds the limits and the bin table read by greedy decoding. durationBins maps the joint's
 * duration index to frames, blankId marks the blank token, and consecutiveBlankLimit ends the
 * final flush.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Parameters of greedy token-and-duration decoding.
struct TdtConfig {
    bool includeTokenDuration = true;
    int64_t maxSymbolsPerStep = 10;
    std::vector<int64_t> durationBins{0, 1, 2, 3, 4};
    int64_t blankId = 8192;
    int64_t boundarySearchFrames = 20;
    int64_t maxTokensPerChunk = 150;
    int64_t consecutiveBlankLimit = 5;

    static TdtConfig defaults() { return {}; }
    bool operator==(const TdtConfig&) const = default;
};

}  // namespace vocalith
