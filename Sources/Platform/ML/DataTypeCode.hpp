#pragma once

#include <cstdint>

#include "Platform/ML/DataType.hpp"

namespace platform::ml {

// The numbers the original model format gives these types (65552 float16, 65568 float32, 65600 float64,
// 131104 int32), which error messages print.
constexpr int64_t dataTypeCode(DataType type) {
    switch (type) {
        case DataType::float16: return 65552;
        case DataType::float32: return 65568;
        case DataType::float64: return 65600;
        case DataType::int32: return 131104;
    }
    return 0;
}

}  // namespace platform::ml
