#include "Platform/ML/ArrayCopy.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace platform::ml::detail {

ElementCode elementCode(DataType type) {
    switch (type) {
        case DataType::float16: return ElementCode::float16;
        case DataType::float32: return ElementCode::float32;
        case DataType::float64: return ElementCode::float64;
        case DataType::int32: return ElementCode::int32;
    }
    return ElementCode::float32;
}

std::optional<ElementCode> elementCodeFromRaw(int32_t raw) {
    if (raw < 0 || raw > static_cast<int32_t>(ElementCode::int16)) return std::nullopt;
    return static_cast<ElementCode>(raw);
}

const char* elementCodeName(ElementCode code) {
    switch (code) {
        case ElementCode::float16: return "float16";
        case ElementCode::float32: return "float32";
        case ElementCode::float64: return "float64";
        case ElementCode::int32: return "int32";
        case ElementCode::int64: return "int64";
        case ElementCode::boolean: return "bool";
        case ElementCode::uint8: return "uint8";
        case ElementCode::int8: return "int8";
        case ElementCode::int16: return "int16";
    }
    return "unknown";
}

namespace {

template <class D, class S>
inline D convertValue(S value) {
    if constexpr (std::is_same_v<D, S>) {
        return value;
    } else if constexpr (std::is_same_v<D, bool>) {
        return value != S(0);
    } else if constexpr (std::is_integral_v<D> && !std::is_integral_v<S>) {
        // A float cast to an integer out of range is undefined: clamp first.
        const double v = static_cast<double>(value);
        if (std::isnan(v)) return D(0);
        if (v <= static_cast<double>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
        if (v >= static_cast<double>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    } else if constexpr (std::is_integral_v<D> && std::is_integral_v<S> && !std::is_same_v<S, bool>) {
        using Wide = std::conditional_t<std::is_signed_v<S>, int64_t, uint64_t>;
        const Wide v = static_cast<Wide>(value);
        if constexpr (std::is_signed_v<S>) {
            if (v < static_cast<int64_t>(std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
        }
        if (v > static_cast<Wide>(std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    } else {
        return static_cast<D>(value);
    }
}

template <class D, class S>
void copyDims(const S* src, const int64_t* shape, const int64_t* srcStrides, D* dst, const int64_t* dstStrides,
              int rank) {
    if (rank == 0) {
        *dst = convertValue<D>(*src);
        return;
    }
    const int64_t n = shape[0];
    const int64_t ss = srcStrides[0];
    const int64_t ds = dstStrides[0];
    if (rank == 1) {
        if constexpr (std::is_same_v<D, S>) {
            if (ss == 1 && ds == 1) {
                if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(S));
                return;
            }
        }
        for (int64_t i = 0; i < n; ++i) dst[i * ds] = convertValue<D>(src[i * ss]);
        return;
    }
    for (int64_t i = 0; i < n; ++i) copyDims(src + i * ss, shape + 1, srcStrides + 1, dst + i * ds, dstStrides + 1, rank - 1);
}

template <class S>
void copyFrom(const StridedView& source, ElementCode destinationType, const int64_t* dstStrides, void* dst) {
    const S* src = static_cast<const S*>(source.data);
    switch (destinationType) {
        case ElementCode::float16:
            return copyDims(src, source.shape, source.strides, static_cast<_Float16*>(dst), dstStrides, source.rank);
        case ElementCode::float32:
            return copyDims(src, source.shape, source.strides, static_cast<float*>(dst), dstStrides, source.rank);
        case ElementCode::float64:
            return copyDims(src, source.shape, source.strides, static_cast<double*>(dst), dstStrides, source.rank);
        case ElementCode::int32:
            return copyDims(src, source.shape, source.strides, static_cast<int32_t*>(dst), dstStrides, source.rank);
        case ElementCode::int64:
            return copyDims(src, source.shape, source.strides, static_cast<int64_t*>(dst), dstStrides, source.rank);
        case ElementCode::boolean:
            return copyDims(src, source.shape, source.strides, static_cast<bool*>(dst), dstStrides, source.rank);
        case ElementCode::uint8:
            return copyDims(src, source.shape, source.strides, static_cast<uint8_t*>(dst), dstStrides, source.rank);
        case ElementCode::int8:
            return copyDims(src, source.shape, source.strides, static_cast<int8_t*>(dst), dstStrides, source.rank);
        case ElementCode::int16:
            return copyDims(src, source.shape, source.strides, static_cast<int16_t*>(dst), dstStrides, source.rank);
    }
}

}  // namespace

void copyConverting(const StridedView& source, ElementCode destinationType, const int64_t* destinationStrides,
                    void* destination) {
    for (int i = 0; i < source.rank; ++i) {
        if (source.shape[i] == 0) return;
    }
    switch (source.type) {
        case ElementCode::float16: return copyFrom<_Float16>(source, destinationType, destinationStrides, destination);
        case ElementCode::float32: return copyFrom<float>(source, destinationType, destinationStrides, destination);
        case ElementCode::float64: return copyFrom<double>(source, destinationType, destinationStrides, destination);
        case ElementCode::int32: return copyFrom<int32_t>(source, destinationType, destinationStrides, destination);
        case ElementCode::int64: return copyFrom<int64_t>(source, destinationType, destinationStrides, destination);
        case ElementCode::boolean: return copyFrom<bool>(source, destinationType, destinationStrides, destination);
        case ElementCode::uint8: return copyFrom<uint8_t>(source, destinationType, destinationStrides, destination);
        case ElementCode::int8: return copyFrom<int8_t>(source, destinationType, destinationStrides, destination);
        case ElementCode::int16: return copyFrom<int16_t>(source, destinationType, destinationStrides, destination);
    }
}

std::optional<int64_t> reachedExtent(int rank, const int64_t* shape, const int64_t* strides) {
    int64_t last = 0;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] < 0 || strides[i] < 0) return std::nullopt;
        if (shape[i] == 0) return 0;
    }
    for (int i = 0; i < rank; ++i) {
        int64_t step = 0;
        if (__builtin_mul_overflow(shape[i] - 1, strides[i], &step)) return std::nullopt;
        if (__builtin_add_overflow(last, step, &last)) return std::nullopt;
    }
    int64_t extent = 0;
    if (__builtin_add_overflow(last, int64_t{1}, &extent)) return std::nullopt;
    return extent;
}

std::optional<int64_t> elementCount(int rank, const int64_t* shape) {
    int64_t count = 1;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] < 0) return std::nullopt;
        if (__builtin_mul_overflow(count, shape[i], &count)) return std::nullopt;
    }
    return count;
}

}  // namespace platform::ml::detail
