#pragma once

#include <cstdint>

namespace vocalith {

// One run of matched pairs: left[leftStartIndex + t] matches right[rightStartIndex + t] for t < length.
struct SequenceMatch {
    int64_t leftStartIndex = 0;
    int64_t rightStartIndex = 0;
    int64_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

}  // namespace vocalith
