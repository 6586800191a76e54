/*
 * Converts audio from files, PCM buffers and raw sample spans into mono 32-bit float samples at
 * the converter's target rate. For files, the reader's output format is set to the target, so
 * down-mixing and resampling happen while decoding. A buffer already in the target format is
 * copied straight out. Any other buffer goes through convertBuffer, which uses the platform
 * sample-rate converter for one or two channels and falls back to linearResample's
 * average-and-interpolate for three or more. Failures in buffer sizing, format creation and
 * conversion are rethrown as AudioConverterError kinds.
 */
#include "Vocalith/Shared/AudioConverter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/SampleRateConverter.hpp"
#include "Vocalith/Shared/MemoryAdvice.hpp"

namespace vocalith {

using platform::audio::AudioError;
using platform::audio::AudioFormat;
using platform::audio::PcmBuffer;

namespace {

// Frame size of the scratch buffer that pulls the converter's remaining output after the main
// call. Draining loops until nothing is left, so any positive size works.
constexpr uint32_t kDrainFrames = 4096;

// Shortest round-trip text, with ".0" added to whole numbers (48000 prints as 48000.0).
std::string formatDouble(double value) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, ec == std::errc() ? end : text);
    // Non-finite values print as inf or nan and are left alone. Finite values with no point or
    // exponent, such as 48000, get ".0" appended.
    if (std::isfinite(value) && result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

std::unique_ptr<PcmBuffer> makeBuffer(const AudioFormat& format, uint64_t frames) {
    // Rejects zero frames and counts beyond the 32-bit frame capacity up front. Any exception from
    // the buffer's constructor maps to the same error, so callers see one kind for all sizing
    // failures.
    if (frames == 0 || frames > std::numeric_limits<uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    try {
        return std::make_unique<PcmBuffer>(format, static_cast<uint32_t>(frames));
    } catch (const std::exception&) {
        throw AudioConverterError::failedToCreateBuffer();
    }
}

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat ? *targetFormat : AudioFormat::floatMono(16000.0)),
      debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : AudioConverter(AudioFormat::floatMono(sampleRate), debug) {}

// All four properties must match. A buffer at the right rate that is interleaved or integer still
// needs conversion.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate == targetFormat_.sampleRate && format.channelCount == targetFormat_.channelCount &&
           format.commonFormat == targetFormat_.commonFormat && format.interleaved == targetFormat_.interleaved;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    platform::audio::AudioFileReader file(url);
    const double fileRate = file.processingFormat().sampleRate;
    const AudioFormat output = AudioFormat::floatMono(targetFormat_.sampleRate);
    if (!output.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    // Channel reduction and resampling happen block by block while decoding, so neither the
    // multichannel nor the full-rate signal is ever held whole.
    file.setOutputFormat(output);

    // Block size is about one second of source frames, never fewer than 4096. The rate is capped
    // at 1e9 before the cast so the uint32_t cannot overflow. For example, 44100 Hz gives 44100,
    // 8000 Hz gives 8000, and 2000 Hz gives 4096.
    const uint32_t readSize = std::max<uint32_t>(static_cast<uint32_t>(std::min(fileRate, 1e9)), 4096);
    std::vector<float> result;
    // The reader's hint is used only when it is positive, and one slot beyond it is reserved.
    if (const int64_t expected = file.reservationHint(); expected > 0) {
        result.reserve(static_cast<size_t>(expected) + 1);
        adviseHugePages(result.data(), result.capacity() * sizeof(float));
    }
    auto chunk = makeBuffer(output, readSize);
    // Reading stops at the first call that yields no frames. Channel 0 of each chunk is the whole
    // signal, since the output format is mono.
    while (file.read(*chunk, readSize) > 0) {
        const float* samples = chunk->channel(0);
        result.insert(result.end(), samples, samples + chunk->frameLength());
    }
    return result;
}

std::vector<float> AudioConverter::resampleAudioFilePath(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        // An empty target-format buffer returns an empty vector without reading its channel data.
        if (buffer.frameLength() == 0) return {};
        return std::vector<float>(buffer.channel(0), buffer.channel(0) + buffer.frameLength());
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceRate) const {
    if (samples.empty()) return {};
    // Only an exactly equal rate copies the samples unchanged. Any other rate, even a nearly equal
    // one, goes through the converter.
    if (sourceRate == targetFormat_.sampleRate) return std::vector<float>(samples.begin(), samples.end());
    return resampleWithPlatformConverter(samples, sourceRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleWithPlatformConverter(std::span<const float> samples, double sourceRate,
                                                                 double targetRate) const {
    const AudioFormat source = AudioFormat::floatMono(sourceRate);
    if (!source.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    // makeBuffer throws above UINT32_MAX samples, so the uint32_t cast two lines down cannot
    // truncate.
    auto input = makeBuffer(source, samples.size());
    std::memcpy(input->channel(0), samples.data(), samples.size() * sizeof(float));
    input->setFrameLength(static_cast<uint32_t>(samples.size()));
    const AudioFormat target = AudioFormat::floatMono(targetRate);
    if (!target.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*input, target);
}

std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const {
    // Three or more channels skip the platform converter. This check runs before the empty check,
    // so linearResample also handles zero frames, returning an empty vector.
    if (buffer.channelCount() >= 3) return linearResample(buffer, format.sampleRate);
    const uint32_t frames = buffer.frameLength();
    if (frames == 0) return {};

    std::unique_ptr<platform::audio::SampleRateConverter> converter;
    try {
        converter = std::make_unique<platform::audio::SampleRateConverter>(buffer.format(), format);
    } catch (const AudioError& error) {
        // A missing backend becomes conversionFailed and keeps its message. Every other
        // construction failure becomes failedToCreateConverter.
        if (error.kind() == AudioError::Kind::backendUnavailable) throw AudioConverterError::conversionFailed(error.what());
        throw AudioConverterError::failedToCreateConverter();
    }

    // The output is sized by the rate ratio, rounded up. For example, 48000 frames from 44100 Hz
    // to 16000 Hz gives ceil(17414.97) = 17415. The negated comparison also rejects NaN.
    const double expected = std::ceil(format.sampleRate / buffer.format().sampleRate * frames);
    if (!(expected >= 0) || expected > std::numeric_limits<uint32_t>::max())
        throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> result;
    result.reserve(static_cast<size_t>(expected));
    // At least one frame is allocated, because makeBuffer rejects zero when the expected count is
    // 0.
    auto output = makeBuffer(format, std::max<uint64_t>(static_cast<uint64_t>(expected), 1));
    auto drain = makeBuffer(format, kDrainFrames);

    try {
        const int64_t produced =
            converter->convert(buffer.floatChannelData(), frames, output->floatChannelData(), output->frameCapacity());
        // Only the frames the converter reports as produced are appended.
        result.insert(result.end(), output->channel(0), output->channel(0) + produced);
        // Whatever did not fit, and the filter's held-back tail, comes out here.
        for (;;) {
            // Repeats until drain reports zero or a negative count, reusing the same 4096-frame
            // buffer each time.
            const int64_t n = converter->drain(drain->floatChannelData(), drain->frameCapacity());
            if (n <= 0) break;
            result.insert(result.end(), drain->channel(0), drain->channel(0) + n);
        }
    } catch (const AudioError& error) {
        throw AudioConverterError::conversionFailed(error.what());
    }

    // The logged ratio is output frames over input frames, e.g. 17415 / 48000 ≈ 0.363. frames is
    // nonzero here.
    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(frames) + " samples \u2192 " +
                      std::to_string(result.size()) +
                      " samples, ratio: " + formatDouble(static_cast<double>(result.size()) / frames));
    }
    return result;
}

std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, double targetRate) const {
    const uint32_t channels = buffer.channelCount();
    const size_t n = buffer.frameLength();
    const double sourceRate = buffer.format().sampleRate;

    std::vector<float> mix(n, 0.0f);
    // Each channel gets equal weight. The channels are summed first and scaled once, instead of
    // dividing every sample.
    const float scale = 1.0f / static_cast<float>(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        const float* data = buffer.channel(c);
        for (size_t i = 0; i < n; ++i) mix[i] += data[i];
    }
    for (float& value : mix) value *= scale;

    std::vector<float> result;
    if (sourceRate == targetRate) {
        result = std::move(mix);
    } else {
        // step is source frames per output frame. For example, 48000 Hz to 16000 Hz gives step 3
        // and n / 3 output frames, truncated.
        const double step = sourceRate / targetRate;
        const double length = static_cast<double>(n) / step;
        // Rejects non-positive or NaN steps, and outputs above 4e9 frames, before allocating.
        if (!(step > 0) || !std::isfinite(length) || length > 4e9) throw AudioConverterError::failedToCreateBuffer();
        result.assign(static_cast<size_t>(length), 0.0f);
        for (size_t i = 0; i < result.size(); ++i) {
            // Output i reads the mix at position i * step and blends neighbours k and k + 1 by
            // fraction f. For example, step 2.75 and i = 1 give k = 2 and f = 0.75, so 0.25 *
            // mix[2] + 0.75 * mix[3]. A position on the last sample copies it.
            const double position = step * static_cast<double>(i);
            const size_t k = static_cast<size_t>(position);
            const float f = static_cast<float>(position - static_cast<double>(k));
            if (k + 1 < n) result[i] = (1.0f - f) * mix[k] + mix[k + 1] * f;
            else if (k < n) result[i] = mix[k];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " +
                      formatDouble(sourceRate) + "Hz \u2192 " + formatDouble(targetRate) + "Hz");
    }
    return result;
}

std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) const {
    // An empty buffer returns before any converter is built.
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& format = buffer.format();
    // Only non-interleaved mono float32 is copied directly. Anything else is down-mixed by the
    // converter at its own rate.
    if (format.channelCount == 1 && format.commonFormat == platform::audio::CommonFormat::float32 &&
        !format.interleaved)
        return std::vector<float>(buffer.channel(0), buffer.channel(0) + buffer.frameLength());

    const AudioFormat mono = AudioFormat::floatMono(format.sampleRate);
    if (!mono.isValid()) throw AudioConverterError::failedToCreateSourceFormat();
    std::unique_ptr<platform::audio::SampleRateConverter> converter;
    try {
        converter = std::make_unique<platform::audio::SampleRateConverter>(format, mono);
    } catch (const AudioError&) {
        throw AudioConverterError::failedToCreateConverter();
    }
    // The rate is unchanged, so the output gets as many frames as the input's capacity, and no
    // drain step follows.
    auto output = makeBuffer(mono, buffer.frameCapacity());
    try {
        const int64_t n = converter->convert(buffer.floatChannelData(), buffer.frameLength(),
                                             output->floatChannelData(), output->frameCapacity());
        return std::vector<float>(output->channel(0), output->channel(0) + n);
    } catch (const AudioError& error) {
        throw AudioConverterError::conversionFailed(error.what());
    }
}

}  // namespace vocalith
