#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

namespace vocalith {

// Inputs of the recognisers whose preprocessor model turns scaled samples into feature frames.
namespace SpeechInputs {

// Runs the preprocessor on "waveform" [1, N] holding each sample times `scale` and returns its "features",
// checked to be [1, T, featureDim]. Throws ASRError::processingFailed with `family` + " preprocessor produced
// no `features`" when it is missing, and a like message when its shape is not that.
platform::ml::MultiArray runPreprocessor(const platform::ml::Model& preprocessor, std::span<const float> audio,
                                         float scale, int64_t featureDim, const std::string& family);

// float32 [1, bucket, featureDim]: the first `validLen` frames of the features, then zeros.
platform::ml::MultiArray paddedSpeech(const platform::ml::MultiArray& features, int64_t validLen, int64_t bucket,
                                      int64_t featureDim);

// The first bucket, in order, that holds the frames; the last one when none does.
constexpr int64_t pickBucket(std::span<const int64_t> buckets, int64_t frames) {
    for (const int64_t bucket : buckets) {
        if (frames <= bucket) return bucket;
    }
    return buckets.back();
}

// int32 [1] holding the value.
platform::ml::MultiArray int32Scalar(int64_t value);

}  // namespace SpeechInputs

}  // namespace vocalith
