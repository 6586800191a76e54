#pragma once

#include <cstdint>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// Flat lists of numbers into and out of model tensors.
class Supertonic3MultiArray {
public:
    Supertonic3MultiArray() = delete;

    // Throw invalidTensorShape (stage "makeFloat32" / "makeInt32") when the values do not fill the shape.
    static platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const platform::ml::Shape& shape);
    static platform::ml::MultiArray makeInt32(const std::vector<int32_t>& values, const platform::ml::Shape& shape);
    // Every element in logical (row-major) order, whatever the array's strides; nothing for no array.
    static std::vector<float> extractFloats(const platform::ml::MultiArray& array);
};

}  // namespace vocalith
