/*
 * Runs a flow-LM whose per-layer float16 key/value caches live inside one model state, with
 * position_ counting the cache slots filled so far. prefill pushes conditioning in fixed batches
 * of 256 rows, and generateFrame makes one 32-value latent and an EOS logit; both pass position_
 * to the model and then advance it. Snapshots move the caches out and back as raw float16 bits in
 * row-major order, whatever the tensors' strides. Every public method except the constructor and
 * the static fp16Snapshot locks mutex_, and the private buffer helpers run under that lock.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsStateEngine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Elements in one cache row; each prefill batch is a {1, 256, 1024} float32 tensor.
constexpr int64_t rowWidth = 1024;
// The tensor shape is fixed, so a shorter last batch is still sent at 256 rows and valid_len says
// how many of them count.
constexpr int64_t prefillRows = 256;

std::string keyName(int layer) { return "k_cache" + std::to_string(layer); }
std::string valueName(int layer) { return "v_cache" + std::to_string(layer); }

// Raw bit pattern of the value rounded to half precision, the form the float16 state tensors and
// Fp16Snapshot hold.
uint16_t halfBits(float value) {
    const _Float16 half = static_cast<_Float16>(value);
    uint16_t bits;
    std::memcpy(&bits, &half, sizeof bits);
    return bits;
}

// Visits the tensor's elements in row-major order with their storage offsets; rank 4 only.
template <class Visit>
void forEachOffset(const ml::Shape& shape, const ml::Shape& strides, Visit visit) {
    // index is the element's place in the caller's flat buffer; for shape {1,1,2,2} with strides
    // {8,8,4,1}, indices 0 to 3 map to offsets 0, 1, 4 and 5.
    int64_t index = 0;
    for (int64_t a = 0; a < shape[0]; ++a)
        for (int64_t b = 0; b < shape[1]; ++b)
            for (int64_t c = 0; c < shape[2]; ++c)
                for (int64_t d = 0; d < shape[3]; ++d)
                    visit(index++, a * strides[0] + b * strides[1] + c * strides[2] + d * strides[3]);
}

float firstFloat(const ml::MultiArray& array) { return static_cast<float>(array.value(0)); }

// The position is the model's own report: one beyond any cache is no position, and never cast as such.
int64_t cachePosition(float position) {
    // The cast truncates, so 12.9 gives 12; NaN, infinity or a magnitude of 1e9 or more gives -1,
    // which validateKVCacheCapacity rejects.
    return std::isfinite(position) && std::abs(position) < 1e9f ? static_cast<int64_t>(position) : -1;
}

}  // namespace

// expected and actual matter only for stateBufferMismatch; the other factories pass zeros.
PocketTtsStateEngine::StateError::StateError(Kind kind, std::string name, int64_t expected, int64_t actual)
    : Error(kind == Kind::stateBufferMismatch   ? "PocketTTS state " + name + " holds " + std::to_string(actual) +
                                                    " elements, expected " + std::to_string(expected)
            : kind == Kind::unsupportedStateLayout ? "PocketTTS state " + name + " is not float16"
                                                   : "PocketTTS generate output " + name + " missing"),
      kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}

PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), layers_(layers), mlState_(models_.generate->makeState()) {}

float PocketTtsStateEngine::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

// Dense row-major only: from the last dimension, each stride must equal the product of the sizes
// after it, so shape {2,3,4} needs strides {12,4,1}.
bool PocketTtsStateEngine::isContiguous(const ml::Shape& shape, const ml::Shape& strides) {
    if (shape.size() != strides.size()) return false;
    int64_t expected = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        if (strides[i] != expected) return false;
        expected *= shape[i];
    }
    return true;
}

void PocketTtsStateEngine::validateBuffer(const ml::MultiArray& tensor, const std::string& name, int64_t expectedCount) {
    if (!tensor || tensor.dataType() != ml::DataType::float16) throw StateError::unsupportedStateLayout(name);
    if (tensor.count() != expectedCount) throw StateError::stateBufferMismatch(name, expectedCount, tensor.count());
}

// The buffer must match the tensor's element count; dense tensors take one memcpy, strided rank-4
// tensors are scattered in row-major order, and other strided ranks are refused.
void PocketTtsStateEngine::writeStateBuffer(std::span<const uint16_t> buffer, const std::string& name) {
    const auto tensor = mlState_.array(name);
    validateBuffer(tensor, name, static_cast<int64_t>(buffer.size()));
    auto* storage = static_cast<uint16_t*>(tensor.dataPointer());
    if (isContiguous(tensor.shape(), tensor.strides())) {
        std::memcpy(storage, buffer.data(), buffer.size() * sizeof(uint16_t));
    } else if (tensor.shape().size() == 4) {
        forEachOffset(tensor.shape(), tensor.strides(), [&](int64_t index, int64_t offset) { storage[offset] = buffer[size_t(index)]; });
    } else {
        throw StateError::unsupportedStateLayout(name);
    }
}

std::vector<uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) const {
    const auto tensor = mlState_.array(name);
    if (!tensor) throw StateError::unsupportedStateLayout(name);
    // The expected count is the tensor's own, so only the float16 check can fail here.
    validateBuffer(tensor, name, tensor.count());
    std::vector<uint16_t> buffer(static_cast<size_t>(tensor.count()));
    const auto* storage = static_cast<const uint16_t*>(tensor.dataPointer());
    if (isContiguous(tensor.shape(), tensor.strides())) {
        std::memcpy(buffer.data(), storage, buffer.size() * sizeof(uint16_t));
    } else if (tensor.shape().size() == 4) {
        forEachOffset(tensor.shape(), tensor.strides(), [&](int64_t index, int64_t offset) { buffer[size_t(index)] = storage[offset]; });
    } else {
        throw StateError::unsupportedStateLayout(name);
    }
    return buffer;
}

// Both lists must have one entry per layer before anything is written; the position is set only
// after every buffer is in.
void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    if (snapshot.kBuffers.size() != static_cast<size_t>(layers_) || snapshot.vBuffers.size() != static_cast<size_t>(layers_))
        throw PocketTTSError::processingFailed("PocketTTS state snapshot holds " + std::to_string(snapshot.kBuffers.size()) +
                                               " layers, expected " + std::to_string(layers_));
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(snapshot.kBuffers[size_t(i)], keyName(i));
        writeStateBuffer(snapshot.vBuffers[size_t(i)], valueName(i));
    }
    position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
    std::lock_guard lock(mutex_);
    // One zero buffer serves every tensor, so each must hold exactly stateElements elements.
    const std::vector<uint16_t> zeros(stateElements, 0);
    for (int i = 0; i < layers_; ++i) {
        writeStateBuffer(zeros, keyName(i));
        writeStateBuffer(zeros, valueName(i));
    }
    position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() const {
    std::lock_guard lock(mutex_);
    Fp16Snapshot snapshot;
    for (int i = 0; i < layers_; ++i) {
        snapshot.kBuffers.push_back(readStateBuffer(keyName(i)));
        snapshot.vBuffers.push_back(readStateBuffer(valueName(i)));
    }
    snapshot.position = position_;
    return snapshot;
}

void PocketTtsStateEngine::prefill(std::span<const float> flatConditioning, int tokenCount) {
    // Returns before locking; the position stays unchanged.
    if (tokenCount < 1) return;
    std::lock_guard lock(mutex_);
    PocketTtsSynthesizer::validateKVCacheCapacity(cachePosition(position_), tokenCount);
    for (int64_t offset = 0; offset < tokenCount;) {
        // 300 tokens run as batches of 256 and 44 rows.
        const int64_t rows = std::min<int64_t>(tokenCount - offset, prefillRows);
        ml::MultiArray conditioning({1, prefillRows, rowWidth}, ml::DataType::float32);
        const int64_t start = offset * rowWidth;
        // A flatConditioning shorter than tokenCount rows fills only the leading part; the rest of
        // the tensor is left as allocated.
        if (start < static_cast<int64_t>(flatConditioning.size())) {
            const int64_t count = std::min<int64_t>(static_cast<int64_t>(flatConditioning.size()) - start, rows * rowWidth);
            std::copy_n(flatConditioning.data() + start, count, conditioning.data<float>());
        }
        ml::MultiArray validLen({1}, ml::DataType::float32);
        validLen.setValue(0, static_cast<double>(rows));
        ml::MultiArray position({1}, ml::DataType::float32);
        position.setValue(0, position_);
        const auto output = models_.prefill->prediction(
            ml::FeatureProvider{{"conditioning", conditioning}, {"valid_len", validLen}, {"position", position}}, mlState_);
        const auto next = output.featureValue("new_position");
        const auto nextArray = next ? next->multiArrayValue() : ml::MultiArray();
        // A finite new_position from the model wins; otherwise the rows sent are added, so
        // position 10 with a batch of 44 becomes 54.
        if (nextArray && nextArray.count() >= 1 && std::isfinite(firstFloat(nextArray)))
            position_ = firstFloat(nextArray);
        else
            position_ += static_cast<float>(rows);
        offset += rows;
    }
}

// Uses at most the first 32 values of sequence and of noise; shorter spans fill only the leading
// elements of the input tensors.
std::pair<std::vector<float>, float> PocketTtsStateEngine::generateFrame(std::span<const float> sequence,
                                                                         std::span<const float> noise) {
    std::lock_guard lock(mutex_);
    PocketTtsSynthesizer::validateKVCacheCapacity(cachePosition(position_), 1);
    ml::MultiArray input({1, 1, 32}, ml::DataType::float32);
    std::copy_n(sequence.data(), std::min<size_t>(sequence.size(), 32), input.data<float>());
    ml::MultiArray latentInit({1, 32}, ml::DataType::float32);
    std::copy_n(noise.data(), std::min<size_t>(noise.size(), 32), latentInit.data<float>());
    ml::MultiArray position({1}, ml::DataType::float32);
    position.setValue(0, position_);
    const auto output = models_.generate->prediction(
        ml::FeatureProvider{{"sequence", input}, {"latent_init", latentInit}, {"position", position}}, mlState_);
    const auto latentValue = output.featureValue("latent_final");
    const auto latent = latentValue ? latentValue->multiArrayValue() : ml::MultiArray();
    // Missing outputs throw before position_ moves, so a failed call leaves the position where it
    // was.
    if (!latent) throw StateError::missingOutput("latent_final");
    const auto eosValue = output.featureValue("is_eos");
    const auto eos = eosValue ? eosValue->multiArrayValue() : ml::MultiArray();
    if (!eos) throw StateError::missingOutput("is_eos");
    auto frame = PocketTtsSynthesizer::readFloats(latent, 32, "latent_final");
    const float logit = PocketTtsSynthesizer::readFloats(eos, 1, "is_eos").front();
    position_ += 1;
    return {std::move(frame), logit};
}

// Static and lock-free. Each layer's cache holds seqLen key rows then seqLen value rows: with
// seqLen 3 a layer has 6144 floats, the first 3072 start the key buffer, the next 3072 start the
// value buffer, and both are zero up to stateElements.
PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers) {
    if (snapshot.layers.size() != static_cast<size_t>(layers))
        throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(snapshot.layers.size()) +
                                               " != model layer count " + std::to_string(layers));
    const int64_t seqLen = snapshot.cacheSeqLen;
    // 512 rows is the state's capacity, since stateElements is 512 × 1024.
    if (seqLen > 512)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds capacity 512");
    if (seqLen < 0) throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    const auto rows = static_cast<size_t>(seqLen * rowWidth);
    for (size_t i = 0; i < snapshot.layers.size(); ++i)
        if (snapshot.layers[i].cache.size() != 2 * rows)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(snapshot.layers[i].cache.size()) + " floats, expected " +
                                                   std::to_string(2 * rows));
    Fp16Snapshot result;
    for (const auto& layer : snapshot.layers) {
        std::vector<uint16_t> keys(stateElements, 0), values(stateElements, 0);
        for (size_t k = 0; k < rows; ++k) {
            keys[k] = halfBits(layer.cache[k]);
            values[k] = halfBits(layer.cache[rows + k]);
        }
        result.kBuffers.push_back(std::move(keys));
        result.vBuffers.push_back(std::move(values));
    }
    // Only the first layer's offset is read; with no layers the position is 0.
    result.position = snapshot.layers.empty() ? 0.0f : static_cast<float>(snapshot.layers.front().offset);
    return result;
}

}  // namespace vocalith
