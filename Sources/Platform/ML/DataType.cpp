/*
 * Maps each DataType to its description name and back; the reverse lookup compares against each
 * type's name, so an unknown name gives nullopt.
 */
#include "Platform/ML/DataType.hpp"

namespace platform::ml {

std::string_view dataTypeName(DataType type) {
    switch (type) {
        case DataType::float16: return "float16";
        case DataType::float32: return "float32";
        case DataType::float64: return "float64";
        case DataType::int32: return "int32";
    }
    // Reached only for a value outside the four enumerators.
    return "float32";
}

std::optional<DataType> dataTypeFromName(std::string_view name) {
    for (DataType type : {DataType::float16, DataType::float32, DataType::float64, DataType::int32}) {
        if (dataTypeName(type) == name) return type;
    }
    return std::nullopt;
}

}  // namespace platform::ml
