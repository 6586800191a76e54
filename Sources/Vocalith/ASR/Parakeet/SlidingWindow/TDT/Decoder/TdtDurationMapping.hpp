#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith::TdtDurationMapping {

// Frames to advance for a duration bin index; an index outside the bins is a processing failure.
inline int64_t mapDurationBin(int64_t index, const std::vector<int64_t>& durationBins) {
    if (index < 0 || index >= static_cast<int64_t>(durationBins.size())) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    }
    return durationBins[static_cast<std::size_t>(index)];
}

}  // namespace vocalith::TdtDurationMapping
