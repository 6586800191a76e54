#pragma once

#include <cstdint>

namespace vocalith {

// One stretch of speech found by the FSMN detector, in whole milliseconds.
struct FsmnVadSegment {
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

}  // namespace vocalith
