#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The frames of a CTC model output read one row at a time through the array's strides, so that nothing
// but the rows asked for is converted: an output may be a broadcast view far larger than its storage.
class LogitRows {
public:
    LogitRows() = default;
    // Frame t, entry v at element `first` + t × `frameStride` + v × `vocabularyStride` of `array`.
    LogitRows(const platform::ml::MultiArray& array, int64_t frames, int64_t vocabulary, int64_t frameStride,
              int64_t vocabularyStride);

    size_t frames() const { return static_cast<size_t>(frames_); }
    size_t vocabulary() const { return static_cast<size_t>(vocabulary_); }
    // Empty when the rows have no entries.
    std::vector<float> row(size_t t) const;

private:
    platform::ml::MultiArray array_;
    int64_t frames_ = 0;
    int64_t vocabulary_ = 0;
    int64_t frameStride_ = 0;
    int64_t vocabularyStride_ = 0;
};

}  // namespace vocalith
