/*
 * Reads model arrays of float16 or float32 into dense row-major float vectors, fetches named
 * outputs with a length check, and seeds a decode state's key/value caches from prefill outputs.
 * Problems these functions detect, and argument errors from the shared cache seeding, surface as
 * ChatterboxError processingFailed, so the pipelines deal with one error type.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/ML/DataTypeCode.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Shared/TtsKvCache.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::MultiArray;

namespace {

// Formats a shape or stride list for error messages; strides {4, 1} become "[4, 1]".
std::string listText(const platform::ml::Shape& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text + "]";
}

}  // namespace

std::vector<float> ChatterboxMLSupport::floatBuffer(const MultiArray& array) {
    const platform::ml::Shape& shape = array.shape();
    const platform::ml::Shape& strides = array.strides();
    // The copy below moves a whole innermost run at a time, so elements within a row must be
    // adjacent; an empty stride list has no innermost dimension and is refused too.
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + listText(strides) + " unsupported");
    const DataType type = array.dataType();
    if (type != DataType::float16 && type != DataType::float32)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(platform::ml::dataTypeCode(type)));

    const int64_t count = array.count();
    const int64_t inner = shape.back();
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    // Returning here for an empty array also keeps the division below from running with a zero
    // innermost size.
    if (count == 0) return out;
    const int64_t rows = count / inner;
    const auto* base = static_cast<const uint8_t*>(array.dataPointer());
    const size_t size = platform::ml::elementSize(type);
    // Each row is one innermost run: its outer coordinates are peeled from the row index, last
    // outer dimension fastest, and weighted by their strides. For shape [2, 3, 4] with strides
    // [24, 8, 1], row 4 has coordinates (1, 1) and offset 24 + 8 = 32 elements.
    for (int64_t row = 0; row < rows; ++row) {
        int64_t rest = row;
        int64_t offset = 0;
        for (size_t d = shape.size() - 1; d-- > 0;) {
            offset += (rest % shape[d]) * strides[d];
            rest /= shape[d];
        }
        float* target = out.data() + row * inner;
        // Offsets are counted in elements; the element size turns them into a byte address.
        const uint8_t* source = base + offset * static_cast<int64_t>(size);
        if (type == DataType::float32) {
            std::memcpy(target, source, static_cast<size_t>(inner) * sizeof(float));
        } else {
            // float16 values are widened one at a time, while float32 rows are copied as raw bytes
            // above.
            const auto* halves = reinterpret_cast<const _Float16*>(source);
            for (int64_t i = 0; i < inner; ++i) target[i] = static_cast<float>(halves[i]);
        }
    }
    return out;
}

std::vector<float> ChatterboxMLSupport::output(const platform::ml::FeatureProvider& outputs, std::string_view name,
                                               size_t atLeast, const std::string& missing) {
    const MultiArray array = outputs.multiArray(name);
    if (!array) throw ChatterboxError::processingFailed(missing);
    std::vector<float> values = floatBuffer(array);
    // Checking the length here lets callers index up to `atLeast` values without bounds checks of
    // their own.
    if (values.size() < atLeast)
        throw ChatterboxError::processingFailed("output " + std::string(name) + " holds " +
                                                std::to_string(values.size()) + " values, expected " +
                                                std::to_string(atLeast));
    return values;
}

void ChatterboxMLSupport::seedState(platform::ml::ModelState& state, const MultiArray& kvK, const MultiArray& kvV,
                                    int64_t layerCount, int64_t layerElements) {
    // Argument errors from the shared cache seeding are rethrown as ChatterboxError; other
    // exceptions pass through unchanged.
    try {
        TtsKvCache::seed(state, kvK, kvV, layerCount, layerElements, TtsKvCache::MissingBuffer::skip);
    } catch (const std::invalid_argument& error) {
        throw ChatterboxError::processingFailed(error.what());
    }
}

}  // namespace vocalith
