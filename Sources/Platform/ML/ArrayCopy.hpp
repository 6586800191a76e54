#pragma once

#include <cstdint>
#include <optional>

#include "Platform/ML/DataType.hpp"

// Strided, converting element copies shared by MultiArray and the model runtime.
namespace platform::ml::detail {

// Element types that can arrive from a model; the numbers are those of the backend interface.
enum class ElementCode : int32_t {
    float16 = 0,
    float32 = 1,
    float64 = 2,
    int32 = 3,
    int64 = 4,
    boolean = 5,
    uint8 = 6,
    int8 = 7,
    int16 = 8,
};

ElementCode elementCode(DataType type);
std::optional<ElementCode> elementCodeFromRaw(int32_t raw);
const char* elementCodeName(ElementCode code);

struct StridedView {
    ElementCode type;
    int rank;
    const int64_t* shape;
    const int64_t* strides;
    const void* data;
};

// Copies every element of `source` into `destination` (same shape as the source, its own strides),
// converting. Floating values become integers safely: NaN gives 0 and values out of range saturate.
void copyConverting(const StridedView& source, ElementCode destinationType, const int64_t* destinationStrides,
                    void* destination);

// 1 + the largest element offset a shape and strides reach (0 when the shape holds no element);
// nullopt on overflow or a negative stride or dimension.
std::optional<int64_t> reachedExtent(int rank, const int64_t* shape, const int64_t* strides);

// Product of the shape; nullopt on overflow or a negative dimension.
std::optional<int64_t> elementCount(int rank, const int64_t* shape);

}  // namespace platform::ml::detail
