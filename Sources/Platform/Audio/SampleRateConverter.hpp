#pragma once

#include <cstdint>

#include "Platform/Audio/AudioFormat.hpp"

namespace platform::audio {

// Streaming sample-rate and channel conversion of planar float frames (a windowed-sinc resampler).
// One output channel from several is their average. The converter holds back a little output
// (its filter delay) until `drain` is called after the last input.
class SampleRateConverter {
public:
    // Throws AudioError(invalidArgument or conversionFailed).
    SampleRateConverter(const AudioFormat& input, const AudioFormat& output);
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }

    // An upper bound on the frames the next `convert` of `inputFrames` frames can produce.
    int64_t maxOutputFrames(int64_t inputFrames) const;
    // Consumes every input frame; writes at most `capacity` frames (the rest stays held back) and
    // returns how many. Throws AudioError(conversionFailed).
    int64_t convert(const float* const* input, int64_t frames, float* const* output, int64_t capacity);
    // Releases held-back output after the last input; call until it returns 0.
    int64_t drain(float* const* output, int64_t capacity);

private:
    AudioFormat input_;
    AudioFormat output_;
    void* resampler_ = nullptr;
};

}  // namespace platform::audio
