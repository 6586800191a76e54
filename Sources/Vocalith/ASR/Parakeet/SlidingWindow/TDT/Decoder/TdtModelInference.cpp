/*
 * Decodes one encoder frame at a time through the TDT joint network and checks what the network
 * returns. The constructor preallocates a backing in the prediction options for each one-element,
 * fixed-shape decision output, so every joint call writes into the same arrays. runJointPrepared
 * copies one frame into the caller's encoder step, predicts with the caller's reusable provider
 * and passes the output to readDecision, which checks each output's count and type before reading
 * it. normalizeDecoderProjection prepares the other joint input, rearranging a prediction-network
 * projection into the [1, 640, 1] decoder step.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "Platform/ML/DataTypeCode.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

// Hidden width of the decoder projection; normalizeDecoderProjection finds the axis that holds it
// by matching this size.
constexpr int64_t projectionSize = 640;

// True when the value lies within int32 range; strides outside that range are refused before the
// copy loop uses them.
bool tdtModelInferenceFitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Renders a shape as its sizes joined by "x", e.g. {1, 640, 1} gives "1x640x1", for the message
// about a mismatched decoder step.
std::string joinedSizes(const platform::ml::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text;
}

// Throws processingFailed when the named output is absent, so readDecision never reads a null
// array.
MultiArray requiredOutput(const FeatureProvider& output, std::string_view key) {
    MultiArray array = output.multiArray(key);
    if (!array) throw ASRError::processingFailed("Joint decision output missing " + std::string(key));
    return array;
}

// Every element of the feature in storage order; none when it is absent or not an array.
template <class T>
std::optional<std::vector<T>> extractArray(const FeatureProvider& from, std::string_view key, DataType type,
                                           const char* typeName) {
    const MultiArray array = from.multiArray(key);
    if (!array) return std::nullopt;
    // An array that is present but has the wrong type is an error, while an absent array gives
    // nullopt, so callers can tell the two cases apart.
    if (array.dataType() != type) {
        throw ASRError::processingFailed(std::string("Expected ") + typeName + " for " + std::string(key) + ", got " +
                                         std::to_string(platform::ml::dataTypeCode(array.dataType())));
    }
    // Each element is read through value(i) and converted with static_cast, e.g. an Int32 feature
    // of 5 ids gives 5 int64_t values.
    std::vector<T> values(static_cast<std::size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = static_cast<T>(array.value(i));
    return values;
}

}  // namespace

// Builds output backings keyed by feature name and installs them once in predictionOptions_.
TdtModelInference::TdtModelInference(const platform::ml::Model& jointModel) {
    std::map<std::string, MultiArray, std::less<>> backings;
    const std::pair<const char*, DataType> outputs[]{
        {"token_id", DataType::int32}, {"token_prob", DataType::float32}, {"duration", DataType::int32}};
    for (const auto& [name, type] : outputs) {
        const auto* feature = jointModel.description().output(name);
        // Outputs the description lacks, or declares with a different type, get no backing;
        // readDecision still checks them after each prediction.
        if (!feature || feature->dataType != type) continue;
        // Outputs whose size may vary are read from the result instead, and checked there. The sizes come
        // from the bundle's description: compared one by one, never multiplied, so none can overflow.
        const bool single = std::ranges::all_of(feature->shape, [](int64_t dim) { return dim == 1; });
        // Only a fixed all-ones shape such as [1] or [1, 1, 1] is backed; a [1, 1] output that
        // also declares enumerated shapes or a shape range is left unbacked.
        if (single && feature->enumeratedShapes.empty() && feature->shapeRange.empty()) {
            backings.emplace(name, MultiArray(feature->shape, type));
        }
    }
    // Nothing writes predictionOptions_ after this point (runJointPrepared is const), so every
    // joint call uses these same backings.
    predictionOptions_.setOutputBackings(std::move(backings));
}

TdtJointDecision TdtModelInference::runJointPrepared(const EncoderFrameView& encoderFrames, int64_t timeIndex,
                                                     const platform::ml::Model& model, float* encoderDestPtr,
                                                     int64_t encoderDestStride,
                                                     const ReusableJointInputProvider& inputProvider,
                                                     bool needsTopK) const {
    // Writes the frame at encoderDestPtr with the given stride before prediction, because the
    // joint model reads the encoder step through inputProvider.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
    return readDecision(model.prediction(inputProvider.provider, predictionOptions_), needsTopK);
}

TdtJointDecision TdtModelInference::readDecision(const FeatureProvider& output, bool needsTopK) {
    const MultiArray token = requiredOutput(output, "token_id");
    const MultiArray probability = requiredOutput(output, "token_prob");
    const MultiArray duration = requiredOutput(output, "duration");
    // Exactly one element is required for each output, because only the first element is read
    // below and a larger tensor would otherwise be truncated without any error.
    if (token.count() != 1 || probability.count() != 1 || duration.count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    // Checks the type before the data is reinterpreted as int32_t or float; the message names the
    // feature and the numeric code of the type found.
    const auto expect = [](const MultiArray& array, DataType type, const char* key) {
        if (array.dataType() != type) {
            throw ASRError::processingFailed(std::string("Expected ") + (type == DataType::int32 ? "Int32" : "Float32") +
                                             " for " + key + ", got " + std::to_string(platform::ml::dataTypeCode(array.dataType())));
        }
    };
    expect(token, DataType::int32, "token_id");
    expect(probability, DataType::float32, "token_prob");
    expect(duration, DataType::int32, "duration");

    TdtJointDecision decision;
    // Token id and duration bin are widened from int32 to int64 in the decision.
    decision.tokenId = *token.data<int32_t>();
    decision.probability = *probability.data<float>();
    decision.durationBin = *duration.data<int32_t>();
    // Top-K outputs are optional, and both being absent leaves both as nullopt; one list without
    // the other, or lists of different lengths (e.g. 5 ids and 4 logits), throws.
    if (needsTopK) {
        decision.topKIds = extractInt32Array(output, "top_k_ids");
        decision.topKLogits = extractFloat32Array(output, "top_k_logits");
        if (decision.topKIds.has_value() != decision.topKLogits.has_value()) {
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        if (decision.topKIds && decision.topKIds->size() != decision.topKLogits->size()) {
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                             std::to_string(decision.topKIds->size()) + " vs " +
                                             std::to_string(decision.topKLogits->size()));
        }
    }
    return decision;
}

std::optional<std::vector<int64_t>> TdtModelInference::extractInt32Array(const FeatureProvider& from,
                                                                         std::string_view key) {
    return extractArray<int64_t>(from, key, DataType::int32, "Int32");
}

std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(const FeatureProvider& from,
                                                                        std::string_view key) {
    return extractArray<float>(from, key, DataType::float32, "Float32");
}

MultiArray TdtModelInference::normalizeDecoderProjection(const MultiArray& projection, const MultiArray& destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + platform::ml::describeShape(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != DataType::float32) {
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(platform::ml::dataTypeName(projection.dataType())));
    }
    // Axis 2 is tried first: [1, 1, 640] picks axis 2 and [1, 640, 1] picks axis 1. A [1, 640,
    // 640] shape picks axis 2, then fails the time check because axis 1 is 640.
    std::size_t hiddenAxis = 0;
    if (shape[2] == projectionSize) hiddenAxis = 2;
    else if (shape[1] == projectionSize) hiddenAxis = 1;
    else throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + platform::ml::describeShape(shape));
    if (shape[hiddenAxis == 2 ? 1 : 2] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + platform::ml::describeShape(shape));
    }
    // A given destination must be float32 [1, 640, 1] and is written into; without one, a new
    // aligned array of that shape is created.
    MultiArray target = destination;
    if (target) {
        static constexpr int64_t stepShape[3]{1, projectionSize, 1};
        if (target.dataType() != DataType::float32 || !std::ranges::equal(target.shape(), stepShape)) {
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + joinedSizes(target.shape()));
        }
    } else {
        target = ANEMemoryUtils::createAlignedArray({1, projectionSize, 1}, DataType::float32, true);
    }
    // Element i is read at i * sourceStride and written at i * destinationStride, so either source
    // layout works, and so does a destination whose channel stride is not 1.
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    const int64_t destinationStride = target.strides()[1];
    if (!tdtModelInferenceFitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    if (!tdtModelInferenceFitsInt32(destinationStride)) throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    const float* source = projection.data<float>();
    float* out = target.data<float>();
    for (int64_t i = 0; i < projectionSize; ++i) out[i * destinationStride] = source[i * sourceStride];
    return target;
}

}  // namespace vocalith
