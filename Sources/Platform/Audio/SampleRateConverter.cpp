/*
 * Wraps a resampler object owned by the audio backend: the constructor creates it for the two
 * formats, convert and drain feed it, and the destructor destroys it. Each backend call reports
 * failure through a status struct, a null handle or a negative frame count, and
 * throwBackendFailure turns that status into an exception.
 */
#include "Platform/Audio/SampleRateConverter.hpp"

#include "Platform/Audio/AudioBackend.hpp"

namespace platform::audio {

SampleRateConverter::SampleRateConverter(const AudioFormat& input, const AudioFormat& output)
    : input_(input), output_(output) {
    if (!input.isValid() || !output.isValid())
        throw AudioError(AudioError::Kind::invalidArgument,
                         "No converter from " + input.description() + " to " + output.description());
    QuilletAudioStatus status{};
    resampler_ = audioBackend().resamplerCreate(
        static_cast<int32_t>(input.sampleRate), static_cast<int32_t>(input.channelCount),
        static_cast<int32_t>(output.sampleRate), static_cast<int32_t>(output.channelCount), &status);
    if (!resampler_) throwBackendFailure(status);
}

SampleRateConverter::~SampleRateConverter() {
    if (resampler_) audioBackend().resamplerDestroy(resampler_);
}

int64_t SampleRateConverter::maxOutputFrames(int64_t inputFrames) const {
    return audioBackend().resamplerMaxOutput(resampler_, inputFrames);
}

int64_t SampleRateConverter::convert(const float* const* input, int64_t frames, float* const* output,
                                     int64_t capacity) {
    // Returning here keeps a call with no input from reaching the backend as the same null,
    // zero-frame call that drain uses to flush.
    if (frames <= 0) return 0;
    QuilletAudioStatus status{};
    const int64_t n = audioBackend().resamplerConvert(resampler_, input, frames, output, capacity, &status);
    if (n < 0) throwBackendFailure(status);
    return n;
}

int64_t SampleRateConverter::drain(float* const* output, int64_t capacity) {
    QuilletAudioStatus status{};
    // A null input of 0 frames asks the backend for the output its filter still holds.
    const int64_t n = audioBackend().resamplerConvert(resampler_, nullptr, 0, output, capacity, &status);
    if (n < 0) throwBackendFailure(status);
    return n;
}

}  // namespace platform::audio
