/*
 * Holds one chunk's model inputs as platform arrays, with the model state's arrays serving as both
 * inputs and output backings, so a prediction writes the next state over the one it read.
 * refreshOutputBackings builds both maps from the current arrays and must run again whenever the
 * state is replaced, as the constructor and setState do. loadInputs copies one chunk's features
 * and mask into the fixed-size arrays.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"

#include <algorithm>
#include <cstring>

#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

void requireLength(std::size_t length, const ml::MultiArray& array) {
    // Compares against the array's element count, not its byte size.
    if (static_cast<std::int64_t>(length) != array.count()) {
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(length) +
                                            " expected=" + std::to_string(array.count()));
    }
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(metadata)),
      melFeatures_(ml::Shape{1, metadata.melFrames(), metadata.nMels}, ml::DataType::float32),
      decoderMask_(ml::Shape{metadata.chunkSize}, ml::DataType::float32),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, metadata.chunkSize, metadata.maxSpeakers},
                                                      ml::DataType::float32, false)) {
    // The backings must be in place before the first prediction, or the outputs would not land in
    // the state arrays.
    refreshOutputBackings();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    refreshOutputBackings();
}

std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(std::string_view name) const {
    return provider_.featureValue(name);
}

void LSEENDInput::refreshOutputBackings() {
    // Each state output is named after its input with "_new" and backed by the same array, so the
    // next chunk reads what this one wrote.
    predictionOptions_.setOutputBackings({
        {std::string(probsOutput), outputProbs_},
        {"enc_kv_new", state_.encRetKv},
        {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache},
        {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},
        {"dec_scale_new", state_.decRetScale},
    });
    // The arrays are shared handles, so the provider sees every later write to them.
    provider_ = ml::FeatureProvider{
        {"features", melFeatures_},        {"enc_kv", state_.encRetKv},     {"enc_scale", state_.encRetScale},
        {"enc_conv_cache", state_.encConvCache}, {"cnn_window", state_.cnnWindow}, {"dec_kv", state_.decRetKv},
        {"dec_scale", state_.decRetScale}, {"valid_mask", decoderMask_},
    };
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    requireLength(decoderMask.size(), decoderMask_);
    // Both lengths are checked before any copy, so a mismatch leaves the previous chunk's inputs
    // whole.
    requireLength(melFeatures.size(), melFeatures_);
    // Both arrays are dense, made here.
    std::memcpy(decoderMask_.data<float>(), decoderMask.data(), decoderMask.size() * sizeof(float));
    std::memcpy(melFeatures_.data<float>(), melFeatures.data(), melFeatures.size() * sizeof(float));
    // A mask of 0, 0, 1, …, 1 with no given count gives a warm-up of 2.
    this->warmupFrames = warmupFrames ? *warmupFrames
                                      : static_cast<std::int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

}  // namespace vocalith
