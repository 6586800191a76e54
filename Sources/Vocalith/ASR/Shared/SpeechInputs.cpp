/*
 * Builds the model inputs shared by the preprocessor-based recognisers. Scaled audio goes through
 * the preprocessor model, and its checked feature frames are copied into a fixed-size bucket.
 * Lengths travel as one-element int32 arrays.
 */
#include "Vocalith/ASR/Shared/SpeechInputs.hpp"

#include <cstring>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"

namespace vocalith {

namespace ml = platform::ml;

ml::MultiArray SpeechInputs::runPreprocessor(const ml::Model& preprocessor, std::span<const float> audio, float scale,
                                             int64_t featureDim, const std::string& family) {
    const int64_t n = static_cast<int64_t>(audio.size());
    const ml::MultiArray waveform({1, n}, ml::DataType::float32);
    float* samples = waveform.data<float>();
    // Scaling happens during the copy into the new waveform array, and an empty span yields a [1,
    // 0] waveform.
    for (int64_t i = 0; i < n; ++i) samples[i] = audio[static_cast<std::size_t>(i)] * scale;
    const ml::FeatureProvider out = preprocessor.prediction(ml::FeatureProvider{{"waveform", waveform}});
    const ml::MultiArray features = out.multiArray("features");
    if (!features) throw ASRError::processingFailed(family + " preprocessor produced no `features`");
    const ml::Shape& shape = features.shape();
    // Only the frame count T may vary; a wrong batch size or feature width is rejected here.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != featureDim) {
        throw ASRError::processingFailed(family + " preprocessor produced `features` of shape " +
                                         ml::describeShape(shape) + ", expected [1, T, " +
                                         std::to_string(featureDim) + "]");
    }
    return features;
}

ml::MultiArray SpeechInputs::paddedSpeech(const ml::MultiArray& features, int64_t validLen, int64_t bucket,
                                          int64_t featureDim) {
    const ml::MultiArray speech({1, bucket, featureDim}, ml::DataType::float32);
    // validLen frames of featureDim values each, so 3 frames of 80 give 240 values. validLen must
    // not exceed bucket, because that many values are written into the bucket array.
    const int64_t values = validLen * featureDim;
    // A contiguous float32 source that is long enough is copied in one block. Any other layout or
    // type is read value by value through the flat index and converted to float.
    if (features.dataType() == ml::DataType::float32 && features.isContiguous() && features.extent() >= values) {
        std::memcpy(speech.data<float>(), features.data<float>(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        float* into = speech.data<float>();
        for (int64_t i = 0; i < values; ++i) into[i] = static_cast<float>(features.value(i));
    }
    return speech;
}

ml::MultiArray SpeechInputs::int32Scalar(int64_t value) {
    ml::MultiArray array({1}, ml::DataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

}  // namespace vocalith
