/*
 * Wraps one backend decoder. The constructor opens it and records the stream's rate, channels,
 * length and codec; setOutputFormat asks the backend to convert; the read calls pull blocks and
 * count output frames. Only the destructor closes the decoder.
 */
#include "Platform/Audio/AudioFileReader.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "Platform/Audio/AudioBackend.hpp"

namespace platform::audio {

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : path_(path) {
    const auto& backend = audioBackend();
    QuilletAudioStatus status{};
    decoder_ = backend.decoderOpen(path.c_str(), &status);
    if (!decoder_) throwBackendFailure(status);
    QuilletAudioStreamInfo info{};
    backend.decoderInfo(decoder_, &info);
    processingFormat_ = AudioFormat::floatPlanar(info.sampleRate, static_cast<uint32_t>(info.channelCount));
    // Output starts equal to processing, so reads without setOutputFormat get the file's own
    // format.
    outputFormat_ = processingFormat_;
    length_ = info.lengthFrames;
    declared_ = info.declaredLength != 0;
    codecName_ = info.codecName;
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    // An unreadable size counts as 0 bytes, which sends reservationHint to its 10-second floor.
    fileBytes_ = ignored ? 0 : size;
}

int64_t AudioFileReader::reservationHint() const {
    if (length_ <= 0) return 0;
    // For example, a claimed length of 172,800,000 frames at 48 kHz, read at 16 kHz, gives
    // 57,600,000; a 1,000-byte file allows 2 s, raised to 10 s, so the hint is 160,000.
    const double claimed = std::ceil(static_cast<double>(length_) * outputFormat_.sampleRate / processingFormat_.sampleRate);
    // Speech codecs go down to a few kilobits a second; a file denser than 4 kbit/s is rare enough to
    // let its buffer grow instead.
    const double plausibleSeconds = std::max(static_cast<double>(fileBytes_) * 8 / 4000, 10.0);
    return static_cast<int64_t>(std::min(claimed, plausibleSeconds * outputFormat_.sampleRate));
}

AudioFileReader::~AudioFileReader() {
    if (decoder_) audioBackend().decoderClose(decoder_);
}

void AudioFileReader::setOutputFormat(const AudioFormat& format) {
    if (!format.isValid())
        throw AudioError(AudioError::Kind::invalidArgument, "Unsupported output format " + format.description());
    QuilletAudioStatus status{};
    if (!audioBackend().decoderSetOutput(decoder_, static_cast<int32_t>(format.sampleRate),
                                         static_cast<int32_t>(format.channelCount), &status))
        throwBackendFailure(status);
    // Stored only after the backend accepts it, so a refused format leaves the previous one in
    // place.
    outputFormat_ = format;
}

uint32_t AudioFileReader::read(PcmBuffer& buffer, uint32_t frames) {
    if (buffer.channelCount() != outputFormat_.channelCount)
        throw AudioError(AudioError::Kind::invalidArgument, "Buffer channel count differs from the output format");
    // got never exceeds the requested count, so it fits in uint32_t.
    const int64_t got = read(buffer.floatChannelData(), std::min(frames, buffer.frameCapacity()));
    buffer.setFrameLength(static_cast<uint32_t>(got));
    return static_cast<uint32_t>(got);
}

int64_t AudioFileReader::read(float* const* channels, int64_t frames) {
    // Non-positive counts return 0 without asking the backend or moving the position.
    if (frames <= 0) return 0;
    QuilletAudioStatus status{};
    const int64_t got = audioBackend().decoderRead(decoder_, channels, frames, &status);
    if (got < 0) throwBackendFailure(status);
    position_ += got;
    return got;
}

}  // namespace platform::audio
