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

}  // namespace platform::ml
