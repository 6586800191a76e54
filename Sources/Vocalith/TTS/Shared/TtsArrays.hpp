#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The model arrays the synthesis chains build and pass between models: new dense arrays from values, and
// float16/float32 copies of another array under a shape of the caller's. Contiguous sources are copied or
// converted in one pass; strided ones are read in logical order. Every function throws
// std::invalid_argument when the shape's element count differs from the values'.
class TtsArrays {
public:
    TtsArrays() = delete;

    static platform::ml::MultiArray int32Array(const platform::ml::Shape& shape, std::span<const int32_t> values);
    static platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, std::span<const float> values);
    // Values rounded to the nearest half-precision number.
    static platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, std::span<const float> values);

    static platform::ml::MultiArray float32Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);
    static platform::ml::MultiArray float16Array(const platform::ml::Shape& shape, const platform::ml::MultiArray& source);

    // Every element in logical order.
    static std::vector<float> readFloats(const platform::ml::MultiArray& source);
};

}  // namespace vocalith
