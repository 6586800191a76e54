#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "Platform/ML/DataType.hpp"

namespace platform::ml {

// An n-dimensional array of numbers over storage it shares. Copies of a MultiArray are the same array (like
// a reference): they see the same elements, and `isSameArray` tells them apart from other arrays. Shape and
// strides are fixed at creation; strides are in elements. Views keep the storage of their source alive.
class MultiArray {
public:
    using Deleter = std::function<void(void*)>;

    // No array; `operator bool` is false.
    MultiArray() = default;
    // A dense, zero-filled array on 64-byte-aligned storage. Throws std::invalid_argument for a negative
    // dimension and std::bad_alloc when the storage cannot be had.
    MultiArray(Shape shape, DataType dataType);

    // An array over storage the caller provides, which must hold every element the shape and strides
    // reach. `deleter` (may be empty) runs once, when the last array using the storage goes away.
    // `storageElements` tells how many elements the storage holds when that is more than they reach.
    static MultiArray wrap(void* data, Shape shape, DataType dataType, Shape strides, Deleter deleter = {},
                           std::optional<int64_t> storageElements = std::nullopt);

    // An array over this one's storage starting `offset` elements in, sharing (and keeping alive) the
    // storage. Throws std::out_of_range when the view would reach outside the storage.
    MultiArray view(int64_t offset, Shape shape, Shape strides) const;

    explicit operator bool() const { return impl_ != nullptr; }
    bool isSameArray(const MultiArray& other) const { return impl_ == other.impl_; }

    const Shape& shape() const;
    const Shape& strides() const;
    DataType dataType() const;
    // Number of elements: the product of the shape.
    int64_t count() const;
    // Elements reachable from `dataPointer()`: the storage left from this array's first element.
    int64_t extent() const;
    bool isContiguous() const;

    // Arrays are shared handles, so a const array still hands out writable storage.
    void* dataPointer() const;
    // Typed access; throws std::logic_error when T is not the array's element type.
    template <class T>
    T* data() const;

    // Elements by row-major logical index (strides honoured), as double.
    double value(int64_t linearIndex) const;
    void setValue(int64_t linearIndex, double value) const;
    double value(std::span<const int64_t> index) const;
    void setValue(std::span<const int64_t> index, double value) const;

    // Every element in logical order, converted.
    std::vector<float> toFloats() const;
    // A new dense array holding this one's elements converted to `dataType` (float16 rounds to nearest).
    MultiArray converted(DataType dataType) const;

    // Copies `from` into `to` element for element, converting types and honouring both arrays' strides.
    // Throws std::invalid_argument when the shapes differ.
    static void copy(const MultiArray& from, const MultiArray& to);
    // Row-major strides of a dense array of `shape`.
    static Shape denseStrides(const Shape& shape);

private:
    struct Impl;
    explicit MultiArray(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const;
    int64_t offsetOf(int64_t linearIndex) const;
    int64_t offsetOf(std::span<const int64_t> index) const;

    std::shared_ptr<const Impl> impl_;
};

template <class T>
T* MultiArray::data() const {
    constexpr bool known = std::is_same_v<T, _Float16> || std::is_same_v<T, float> ||
                           std::is_same_v<T, double> || std::is_same_v<T, int32_t>;
    static_assert(known, "MultiArray holds _Float16, float, double or int32_t");
    DataType wanted = DataType::float32;
    if constexpr (std::is_same_v<T, _Float16>) wanted = DataType::float16;
    if constexpr (std::is_same_v<T, double>) wanted = DataType::float64;
    if constexpr (std::is_same_v<T, int32_t>) wanted = DataType::int32;
    if (dataType() != wanted) throw std::logic_error("MultiArray element type mismatch");
    return static_cast<T*>(dataPointer());
}

}  // namespace platform::ml
