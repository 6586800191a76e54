/*
 * Reduces logits to token ids by taking the highest-scoring id, either for each frame of a [1, F,
 * V] model output or over a plain span of scores. argmaxPerFrame checks the shape first. It then
 * picks how to read values: a direct pointer when the storage is dense float32 or float16, else
 * the array's indexed accessor. Every path feeds one shared scanning loop.
 */
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"

#include <array>
#include <limits>
#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

namespace ml = platform::ml;

std::vector<int64_t> LogitsArgmax::argmaxPerFrame(const ml::MultiArray& logits, int64_t frames) {
    if (!logits) throw ASRError::processingFailed("logits array is missing");
    const ml::Shape& shape = logits.shape();
    // shape[0] < 1 rejects an empty batch, since every read uses batch index 0.
    if (shape.size() != 3 || shape[0] < 1 || frames < 0 || frames > shape[1]) {
        throw ASRError::processingFailed("logits of shape " + ml::describeShape(shape) + " cannot give " +
                                         std::to_string(frames) + " frames");
    }
    const int64_t vocabulary = shape[2];
    std::vector<int64_t> ids;
    if (frames == 0) return ids;
    ids.reserve(static_cast<std::size_t>(frames));
    // With an empty vocabulary no id can win, so each frame gets 0.
    if (vocabulary == 0) {
        ids.assign(static_cast<std::size_t>(frames), 0);
        return ids;
    }
    const auto pick = [&](auto valueAt) {
        for (int64_t i = 0; i < frames; ++i) {
            // Starting at minus infinity with a strict comparison keeps the lowest id on ties and
            // lets no NaN win. A frame of only NaN or minus infinity gives 0, and the scores [2,
            // 5, 5] give 1.
            float best = -std::numeric_limits<float>::infinity();
            int64_t bestId = 0;
            for (int64_t v = 0; v < vocabulary; ++v) {
                const float value = valueAt(i, v);
                if (value > best) {
                    best = value;
                    bestId = v;
                }
            }
            ids.push_back(bestId);
        }
    };
    const ml::Shape& strides = logits.strides();
    const int64_t frameStride = strides[1];
    const int64_t valueStride = strides[2];
    // Direct indexing needs a unit value stride, frames that do not overlap, and storage that
    // reaches the last frame's last value. For example, 3 frames with stride 10 and a vocabulary
    // of 8 need an extent of at least 28.
    const bool dense = valueStride == 1 && frameStride >= vocabulary &&
                       logits.extent() >= (frames - 1) * frameStride + vocabulary;
    if (dense && logits.dataType() == ml::DataType::float32) {
        const float* data = logits.data<float>();
        pick([&](int64_t i, int64_t v) { return data[i * frameStride + v]; });
    } else if (dense && logits.dataType() == ml::DataType::float16) {
        const _Float16* data = logits.data<_Float16>();
        pick([&](int64_t i, int64_t v) { return static_cast<float>(data[i * frameStride + v]); });
    } else {
        pick([&](int64_t i, int64_t v) {
            const std::array<int64_t, 3> index{0, i, v};
            return static_cast<float>(logits.value(index));
        });
    }
    return ids;
}

int64_t LogitsArgmax::argmax(std::span<const float> scores) {
    float best = -std::numeric_limits<float>::max();
    int64_t index = 0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (scores[i] > best) {
            best = scores[i];
            index = static_cast<int64_t>(i);
        }
    }
    return index;
}

}  // namespace vocalith
