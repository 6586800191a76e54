/*
 * Plain value returned by a scoring call; the defaulted equality compares every field, the vectors
 * element by element.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

struct ToviS1FormsResult {
    int64_t selectedIndex = 0;
    std::string selectedOption;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<int64_t> truncatedOptionIndices;
    bool operator==(const ToviS1FormsResult&) const = default;
};

}  // namespace vocalith
