/*
 * Implements MultiArray as a shared handle to an Impl that never changes once built. Impl records
 * who owns the storage, where the first element is, the shape, strides, element type, count and
 * extent. The constructor, wrap and view check the shape through the detail helpers before
 * building an Impl. Element reads and writes map indices to element offsets through the strides,
 * and bulk copies and conversions all go through detail::copyConverting. Every accessor passes
 * through impl(), so using a default-constructed handle throws std::logic_error.
 */
#include "Platform/ML/MultiArray.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "Platform/ML/ArrayCopy.hpp"

namespace platform::ml {

// `data` may point past the start of `storage` when this array is a view. `count` is the product
// of the shape. `extent` counts the elements from `data` to the end of the storage, so it can be
// more than `count`.
struct MultiArray::Impl {
    std::shared_ptr<void> storage;  // empty for wrapped storage without a deleter
    char* data = nullptr;
    Shape shape;
    Shape strides;
    DataType dataType = DataType::float32;
    int64_t count = 0;
    int64_t extent = 0;
};

namespace {

// aligned_alloc needs the byte size to be a multiple of this value, which is why the constructor
// rounds sizes up to it.
constexpr std::size_t kAlignment = 64;

std::string describe(const Shape& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Turns the nullopt from detail::elementCount into std::invalid_argument with the shape in the
// message.
int64_t checkedCount(const Shape& shape) {
    const auto count = detail::elementCount(static_cast<int>(shape.size()), shape.data());
    if (!count) throw std::invalid_argument("MultiArray shape " + describe(shape) + " is invalid");
    return *count;
}

// A rank mismatch is reported before detail::reachedExtent is asked how many elements the layout
// reaches.
int64_t checkedExtent(const Shape& shape, const Shape& strides) {
    if (strides.size() != shape.size()) {
        throw std::invalid_argument("MultiArray strides " + describe(strides) + " do not match shape " +
                                    describe(shape));
    }
    const auto extent = detail::reachedExtent(static_cast<int>(shape.size()), shape.data(), strides.data());
    if (!extent) {
        throw std::invalid_argument("MultiArray shape " + describe(shape) + " with strides " + describe(strides) +
                                    " is invalid");
    }
    return *extent;
}

}  // namespace

// The byte size is rounded up to a multiple of 64, and zero bytes become 64 so that aligned_alloc
// is never asked for nothing. For example, 10 float32 elements take 40 bytes, which become 64, so
// the extent is 16 even though the count is 10. The whole block, padding included, is zero-filled
// and is released with std::free.
MultiArray::MultiArray(Shape shape, DataType dataType) {
    const int64_t count = checkedCount(shape);
    const std::size_t size = elementSize(dataType);
    // Dividing the 2^48-byte cap by the element size, instead of multiplying count by size, keeps
    // the test itself from overflowing.
    if (static_cast<uint64_t>(count) > (uint64_t{1} << 48) / size) throw std::bad_alloc();
    std::size_t bytes = static_cast<std::size_t>(count) * size;
    bytes = bytes == 0 ? kAlignment : (bytes + kAlignment - 1) / kAlignment * kAlignment;
    void* data = std::aligned_alloc(kAlignment, bytes);
    if (!data) throw std::bad_alloc();
    std::memset(data, 0, bytes);
    auto impl = std::make_shared<Impl>();
    impl->storage = std::shared_ptr<void>(data, std::free);
    impl->data = static_cast<char*>(data);
    impl->strides = denseStrides(shape);
    impl->shape = std::move(shape);
    impl->dataType = dataType;
    impl->count = count;
    impl->extent = static_cast<int64_t>(bytes / size);
    impl_ = std::move(impl);
}

// storageElements can only raise the extent above what the layout reaches, never lower it. A null
// data pointer is accepted only when the extent is 0. Without a deleter, `storage` stays empty,
// and the memory must outlive every array and view over it.
MultiArray MultiArray::wrap(void* data, Shape shape, DataType dataType, Shape strides, Deleter deleter,
                            std::optional<int64_t> storageElements) {
    const int64_t count = checkedCount(shape);
    int64_t extent = checkedExtent(shape, strides);
    if (storageElements) {
        if (*storageElements < extent) throw std::invalid_argument("MultiArray storage is smaller than its layout");
        extent = *storageElements;
    }
    if (!data && extent > 0) throw std::invalid_argument("MultiArray storage is missing");
    auto impl = std::make_shared<Impl>();
    if (deleter) impl->storage = std::shared_ptr<void>(data, std::move(deleter));
    impl->data = static_cast<char*>(data);
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->dataType = dataType;
    impl->count = count;
    impl->extent = extent;
    return MultiArray(std::move(impl));
}

// The offset is in elements. The bounds test subtracts rather than adding offset and reach, so it
// cannot overflow. With a source extent of 16 and a reach of 6, offsets 0 through 10 pass and 11
// throws.
MultiArray MultiArray::view(int64_t offset, Shape shape, Shape strides) const {
    const Impl& source = impl();
    const int64_t count = checkedCount(shape);
    const int64_t reach = checkedExtent(shape, strides);
    if (offset < 0 || offset > source.extent || reach > source.extent - offset) {
        throw std::out_of_range("MultiArray view at offset " + std::to_string(offset) + " with shape " +
                                describe(shape) + " reaches past the end of its source");
    }
    auto impl = std::make_shared<Impl>();
    impl->storage = source.storage;
    impl->data = source.data + offset * static_cast<int64_t>(elementSize(source.dataType));
    impl->shape = std::move(shape);
    impl->strides = std::move(strides);
    impl->dataType = source.dataType;
    impl->count = count;
    // A view's extent is the rest of the source storage, not just what its own shape reaches, so a
    // view of a view can still reach anything up to the end of the storage.
    impl->extent = source.extent - offset;
    return MultiArray(std::move(impl));
}

const MultiArray::Impl& MultiArray::impl() const {
    if (!impl_) throw std::logic_error("MultiArray is empty");
    return *impl_;
}

const Shape& MultiArray::shape() const { return impl().shape; }
const Shape& MultiArray::strides() const { return impl().strides; }
DataType MultiArray::dataType() const { return impl().dataType; }
int64_t MultiArray::count() const { return impl().count; }
int64_t MultiArray::extent() const { return impl().extent; }
void* MultiArray::dataPointer() const { return impl().data; }

// The walk goes from the last dimension inwards. Dimensions of size 1 skip the stride test, since
// their stride never changes an address. For example, shape [2, 1, 3] with strides [3, 99, 1]
// counts as contiguous.
bool MultiArray::isContiguous() const {
    const Impl& i = impl();
    int64_t expected = 1;
    for (std::size_t d = i.shape.size(); d-- > 0;) {
        if (i.shape[d] != 1 && i.strides[d] != expected) return false;
        expected *= i.shape[d];
    }
    return true;
}

// A zero dimension is counted as 1 so that the strides stay positive: [2, 3, 4] gives [12, 4, 1],
// and [2, 0, 4] gives [4, 4, 1].
Shape MultiArray::denseStrides(const Shape& shape) {
    Shape strides(shape.size(), 1);
    int64_t running = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = running;
        running *= shape[d] > 0 ? shape[d] : 1;
    }
    return strides;
}

// Splits a row-major index into coordinates, starting from the last dimension, and applies the
// strides. With shape [2, 3] and strides [1, 2], index 4 is (1, 1), so the offset is 1*1 + 1*2 =
// 3. The range check means a count of 0 never reaches the modulo, so no dimension here is zero.
int64_t MultiArray::offsetOf(int64_t linearIndex) const {
    const Impl& i = impl();
    if (linearIndex < 0 || linearIndex >= i.count) {
        throw std::out_of_range("MultiArray index " + std::to_string(linearIndex) + " is out of range");
    }
    int64_t offset = 0;
    for (std::size_t d = i.shape.size(); d-- > 0;) {
        offset += (linearIndex % i.shape[d]) * i.strides[d];
        linearIndex /= i.shape[d];
    }
    return offset;
}

// Each coordinate must lie in [0, shape) and the rank must match. The result is an element offset
// from `data`.
int64_t MultiArray::offsetOf(std::span<const int64_t> index) const {
    const Impl& i = impl();
    if (index.size() != i.shape.size()) throw std::out_of_range("MultiArray index has the wrong rank");
    int64_t offset = 0;
    for (std::size_t d = 0; d < index.size(); ++d) {
        if (index[d] < 0 || index[d] >= i.shape[d]) throw std::out_of_range("MultiArray index is out of range");
        offset += index[d] * i.strides[d];
    }
    return offset;
}

namespace {

// `offset` is in elements of `type`, not in bytes. Every int32 value fits exactly in a double.
double readAt(const char* data, DataType type, int64_t offset) {
    switch (type) {
        case DataType::float16: return static_cast<double>(reinterpret_cast<const _Float16*>(data)[offset]);
        case DataType::float32: return reinterpret_cast<const float*>(data)[offset];
        case DataType::float64: return reinterpret_cast<const double*>(data)[offset];
        case DataType::int32: return reinterpret_cast<const int32_t*>(data)[offset];
    }
    return 0;
}

// Builds a rank-0 float64 source holding one value, so that one written element is converted the
// same way as a whole-array copy.
void writeAt(char* data, DataType type, int64_t offset, double value) {
    // Reuse the safe conversions of the copy routine for one element.
    const int64_t one = 1;
    const detail::StridedView source{detail::ElementCode::float64, 0, &one, &one, &value};
    detail::copyConverting(source, detail::elementCode(type), &one, data + offset * static_cast<int64_t>(elementSize(type)));
}

}  // namespace

// offsetOf runs before any memory is touched, so a bad index throws without reading anything.
double MultiArray::value(int64_t linearIndex) const { return readAt(impl().data, impl().dataType, offsetOf(linearIndex)); }
void MultiArray::setValue(int64_t linearIndex, double value) const {
    writeAt(impl().data, impl().dataType, offsetOf(linearIndex), value);
}
double MultiArray::value(std::span<const int64_t> index) const {
    return readAt(impl().data, impl().dataType, offsetOf(index));
}
void MultiArray::setValue(std::span<const int64_t> index, double value) const {
    writeAt(impl().data, impl().dataType, offsetOf(index), value);
}

// The result is always dense and row-major with `count` floats, whatever this array's strides are.
std::vector<float> MultiArray::toFloats() const {
    const Impl& i = impl();
    std::vector<float> out(static_cast<std::size_t>(i.count));
    const Shape dense = denseStrides(i.shape);
    const detail::StridedView source{detail::elementCode(i.dataType), static_cast<int>(i.shape.size()), i.shape.data(),
                                     i.strides.data(), i.data};
    detail::copyConverting(source, detail::ElementCode::float32, dense.data(), out.data());
    return out;
}

// Always gives fresh storage, even for the same data type, since the new array's data pointer
// never matches this one's and copy's shortcut cannot apply.
MultiArray MultiArray::converted(DataType dataType) const {
    MultiArray out(shape(), dataType);
    copy(*this, out);
    return out;
}

// Only the shapes have to match; strides and element types may differ between the two arrays.
void MultiArray::copy(const MultiArray& from, const MultiArray& to) {
    const Impl& s = from.impl();
    const Impl& d = to.impl();
    if (s.shape != d.shape) {
        throw std::invalid_argument("MultiArray copy from shape " + describe(s.shape) + " to shape " + describe(d.shape));
    }
    // Copying an array onto itself, or onto another handle with the same data, strides and type,
    // does nothing.
    if (s.data == d.data && s.strides == d.strides && s.dataType == d.dataType) return;
    const detail::StridedView source{detail::elementCode(s.dataType), static_cast<int>(s.shape.size()), s.shape.data(),
                                     s.strides.data(), s.data};
    detail::copyConverting(source, detail::elementCode(d.dataType), d.strides.data(), d.data);
}

}  // namespace platform::ml
