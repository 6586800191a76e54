#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::ml {

// Element types a MultiArray can hold.
enum class DataType { float16, float32, float64, int32 };

using Shape = std::vector<int64_t>;

constexpr std::size_t elementSize(DataType type) {
    switch (type) {
        case DataType::float16: return 2;
        case DataType::float64: return 8;
        case DataType::float32:
        case DataType::int32: return 4;
    }
    return 4;
}

// "float16", "float32", "float64", "int32": the names model descriptions use.
std::string_view dataTypeName(DataType type);
std::optional<DataType> dataTypeFromName(std::string_view name);

// The numbers the original model format gives these types (65552 for float16, 65568 float32, 65600
// float64, 131104 int32), which error messages print.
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
