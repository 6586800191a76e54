#pragma once

#include <cstdint>
#include <optional>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Model arrays laid out for the Neural Engine: storage on 64-byte boundaries, innermost dimension padded
// to a multiple of 16 elements. Stateless; safe from any thread.
class ANEMemoryUtils {
public:
    static constexpr int aneAlignment = 64;
    static constexpr int aneTileSize = 16;

    class ANEMemoryError : public Error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };

        static ANEMemoryError allocationFailed() { return ANEMemoryError(Kind::allocationFailed, "allocationFailed"); }
        static ANEMemoryError invalidShape() { return ANEMemoryError(Kind::invalidShape, "invalidShape"); }
        static ANEMemoryError unsupportedDataType() {
            return ANEMemoryError(Kind::unsupportedDataType, "unsupportedDataType");
        }

        Kind kind() const { return kind_; }
        bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }

    private:
        ANEMemoryError(Kind kind, const char* text) : Error(text), kind_(kind) {}
        Kind kind_;
    };

    // An array that owns 64-byte-aligned storage with padded strides. Throws ANEMemoryError
    // (allocationFailed), or std::invalid_argument for a negative dimension.
    static platform::ml::MultiArray createAlignedArray(const platform::ml::Shape& shape,
                                                       platform::ml::DataType dataType, bool zeroClear);
    static platform::ml::Shape calculateOptimalStrides(const platform::ml::Shape& shape);
    static int getElementSize(platform::ml::DataType dataType);
    // A view into `source` starting `offset` elements in, with the given strides or the padded strides of
    // `shape`. The view keeps the source's storage alive. Throws ANEMemoryError (invalidShape) when it
    // would reach past the source or `offset` is negative.
    static platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, int64_t offset,
                                                       const platform::ml::Shape& shape,
                                                       const std::optional<platform::ml::Shape>& strides = std::nullopt);
    // Copies between arrays of equal shape and data type whose innermost stride is 1, one block when the
    // strides agree, else one block per innermost row. Throws std::invalid_argument for other arrays.
    static void strideAwareCopy(const platform::ml::MultiArray& source, const platform::ml::MultiArray& destination);
    // A new aligned float16 array (padding not cleared) with the elements of a float32 array, rounded to
    // nearest. Throws ANEMemoryError (unsupportedDataType, allocationFailed).
    static platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& source);

    // strides[0] × shape[0]: the elements an array of this layout spans, padding included (0 for no shape).
    static int64_t span(const platform::ml::Shape& shape, const platform::ml::Shape& strides);
};

}  // namespace vocalith
