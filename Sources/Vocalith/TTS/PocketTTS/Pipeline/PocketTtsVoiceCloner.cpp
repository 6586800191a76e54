/*
 * Turns a recording into a voice's conditioning frames and stores or restores those frames as raw
 * files. Cloning loads the audio resampled to `sampleRate`, rejects clips that are too short, and
 * feeds at most `encoderInputSamples` samples to the encoder. From the encoder's "conditioning"
 * output it reads only the frames that cover those samples, respecting the output's strides and
 * float16 or float32 element type. It rejects non-finite values and can map the frames through a
 * speaker projection. Saving writes the floats with no header, and loading derives the frame count
 * from the file size alone.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Built once, on first use, and shared by every call in this file.
const AppLogger& pocketTtsVoiceClonerLogger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// Width of one conditioning frame; saved voice files and the projection matrices are both sized in
// these units.
constexpr int64_t embeddingDim = 1024;
constexpr int64_t latentDim = 32;

// Used only for log and error text, e.g. 1.26 becomes "1.3".
std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Copies `frames` × `embDim` elements into a row-major float vector, reading element (i, j) at
// `frameStride*i + dimStride*j`. Strides count elements, not bytes. Only the first batch entry is
// read. When rows are already packed (dimStride 1, frameStride equal to embDim), one linear
// conversion replaces the double loop.
template <class T>
std::vector<float> gather(const ml::MultiArray& array, int64_t frames, int64_t embDim, int64_t frameStride,
                          int64_t dimStride) {
    const T* data = static_cast<const T*>(array.dataPointer());
    std::vector<float> out(static_cast<size_t>(frames * embDim));
    if (dimStride == 1 && frameStride == embDim) {
        std::transform(data, data + frames * embDim, out.begin(), [](T v) { return static_cast<float>(v); });
        return out;
    }
    for (int64_t i = 0; i < frames; ++i)
        for (int64_t j = 0; j < embDim; ++j)
            out[static_cast<size_t>(i * embDim + j)] = static_cast<float>(data[frameStride * i + dimStride * j]);
    return out;
}

}  // namespace

// Every failure is rethrown as processingFailed with a "Failed to load audio file: " prefix,
// including the empty-audio case raised just above.
std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& url) {
    try {
        const AudioConverter converter(static_cast<double>(sampleRate), false);
        auto samples = converter.resampleAudioFile(url);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + error.what());
    }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoiceFile(const fs::path& audioFile, const ml::Model& encoder,
                                                        const std::optional<SpeakerProjection>& projection) {
    const auto samples = loadAudio(audioFile);
    return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, const ml::Model& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    // Duration in seconds at the converter's rate; clips under `minDurationSeconds` are refused
    // before the encoder runs.
    const double duration = static_cast<double>(samples.size()) / sampleRate;
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                               "s (minimum " + oneDecimal(minDurationSeconds) + "s required)");
    // Longer audio is cut to the encoder's fixed input length; shorter audio fills only the first
    // `n` slots of the array.
    const auto n = static_cast<int64_t>(std::min<size_t>(samples.size(), encoderInputSamples));
    pocketTtsVoiceClonerLogger().info("Encoding " + std::to_string(n) + " samples (" + oneDecimal(duration) + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));

    ml::MultiArray audio({1, 1, encoderInputSamples}, ml::DataType::float32);
    std::copy_n(samples.data(), n, audio.data<float>());
    const auto output = encoder.prediction(ml::FeatureProvider{{"audio", audio}});
    const auto value = output.featureValue("conditioning");
    const ml::MultiArray conditioningArray = value ? value->multiArrayValue() : ml::MultiArray();
    // A rank other than [1, frames, embDim] has no frames to read.
    if (!conditioningArray || conditioningArray.shape().size() != 3)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");

    // The expected output shape is [batch, frames, embDim]; the batch size is only checked to be
    // at least 1.
    const int64_t encodedFrames = conditioningArray.shape()[1];
    const int64_t embDim = conditioningArray.shape()[2];
    // Keeps only frames that hold real audio, rounding up. For example, n = 5 × frameSize + 1
    // gives 6 frames, capped at the encoder's frame count.
    const int64_t frames = std::min((n + frameSize - 1) / frameSize, encodedFrames);
    pocketTtsVoiceClonerLogger().info("Encoded to " + std::to_string(encodedFrames) + " frames, using " + std::to_string(frames));
    if (frames <= 0 || embDim <= 0 || conditioningArray.shape()[0] < 1)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");

    // Re-checks the length, since a mismatch would misalign the frames that later code slices by
    // `frames`.
    auto conditioning = extractConditioning(conditioningArray, frames, embDim);
    if (static_cast<int64_t>(conditioning.size()) != frames * embDim)
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(conditioning.size()) +
                                               ", expected " + std::to_string(frames * embDim));
    // A non-finite frame would make every utterance of the voice noise; re-projection can overflow
    // values the encoder left finite, so the voice is checked as it comes out.
    const auto finite = [&] { return std::all_of(conditioning.begin(), conditioning.end(), [](float v) { return std::isfinite(v); }); };
    if (!finite()) throw PocketTTSError::processingFailed("Encoder conditioning holds non-finite values");
    if (projection) {
        conditioning = reproject(conditioning, frames, *projection);
        if (!finite()) throw PocketTTSError::processingFailed("Re-projected conditioning holds non-finite values");
    }
    return PocketTtsVoiceData(std::move(conditioning), static_cast<int>(frames), std::nullopt);
}

// Validates everything before touching raw memory: the rank, that the requested frames and width
// fit the shape, that strides are non-negative, and that the farthest element read lies inside
// `extent()`. A zero frame count or width yields an empty vector.
std::vector<float> PocketTtsVoiceCloner::extractConditioning(const ml::MultiArray& output, int64_t frames, int64_t embDim) {
    const auto type = output.dataType();
    // Only the two float layouts are read raw; any other element type would be reinterpreted garbage.
    if (type != ml::DataType::float16 && type != ml::DataType::float32)
        throw PocketTTSError::processingFailed("Unsupported conditioning data type from encoder");
    const auto& shape = output.shape();
    const auto& strides = output.strides();
    if (shape.size() != 3 || strides.size() != 3 || frames < 0 || embDim < 0 || shape[1] < frames || shape[2] < embDim)
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    if (frames == 0 || embDim == 0) return {};
    const int64_t frameStride = strides[1];
    const int64_t dimStride = strides[2];
    // Farthest index read, e.g. frames 2, embDim 3, frameStride 3, dimStride 1 gives 3 + 2 = 5,
    // which must be below the extent (6 here).
    if (frameStride < 0 || dimStride < 0 || frameStride * (frames - 1) + dimStride * (embDim - 1) >= output.extent())
        throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    if (type == ml::DataType::float16) return gather<_Float16>(output, frames, embDim, frameStride, dimStride);
    return gather<float>(output, frames, embDim, frameStride, dimStride);
}

// Maps each 1024-wide frame into a 32-wide latent through `encoderRecoverPinv`, then back out to
// 1024 through the transpose of `targetProj`, so the output has the same [frames, 1024] layout as
// the input. Both matrices are row-major 1024 × 32.
std::vector<float> PocketTtsVoiceCloner::reproject(const std::vector<float>& conditioning, int64_t frames,
                                                   const SpeakerProjection& projection) {
    const auto matrixSize = static_cast<size_t>(embeddingDim * latentDim);
    if (frames <= 0 || conditioning.size() != static_cast<size_t>(frames * embeddingDim) ||
        projection.encoderRecoverPinv.size() != matrixSize || projection.targetProj.size() != matrixSize)
        throw PocketTTSError::processingFailed("Speaker projection needs " + std::to_string(embeddingDim) +
                                               "-wide conditioning and 1024 x 32 matrices");
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Map<const RowMajor> input(conditioning.data(), frames, embeddingDim);
    const Eigen::Map<const RowMajor> pinv(projection.encoderRecoverPinv.data(), embeddingDim, latentDim);
    const Eigen::Map<const RowMajor> target(projection.targetProj.data(), embeddingDim, latentDim);
    // The [frames, 32] intermediate is materialised; `noalias` holds because `result` is separate
    // storage from both operands.
    const RowMajor latent = input * pinv;
    std::vector<float> result(static_cast<size_t>(frames * embeddingDim));
    Eigen::Map<RowMajor>(result.data(), frames, embeddingDim).noalias() = latent * target.transpose();
    return result;
}

// Stores only `audioPrompt`, as host-order float bytes with no header, so `loadVoice` recovers the
// frame count as the file size divided by 1024 floats.
void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    std::string bytes;
    bytes.reserve(voice.audioPrompt.size() * sizeof(float));
    for (const float value : voice.audioPrompt) {
        char raw[sizeof(float)];
        std::memcpy(raw, &value, sizeof raw);
        bytes.append(raw, sizeof raw);
    }
    AtomicFile::write(url, bytes);
    pocketTtsVoiceClonerLogger().info("Saved voice to " + url.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& url) {
    // The size decides before anything is read: a device or a FIFO named as a voice file would otherwise
    // be read without end, and a huge file whole.
    std::error_code status;
    // The error code falls back to invalid_argument for an existing non-regular path and to
    // no_such_file_or_directory otherwise, when the status check left no code of its own.
    if (!fs::is_regular_file(url, status)) {
        throw fs::filesystem_error(fs::exists(url) ? "Voice file is not a regular file" : "Cannot open voice file", url,
                                   status ? status : std::make_error_code(fs::exists(url) ? std::errc::invalid_argument
                                                                                          : std::errc::no_such_file_or_directory));
    }
    const uintmax_t fileSize = fs::file_size(url);
    // A file must hold at least one float and a whole number of 1024-float frames, and no more
    // than `maxVoiceFrames` frames. For example, 8192 bytes is 2 frames. A trailing partial float
    // passes (4097 bytes counts as 1024 floats) and is left out of the copy below.
    const auto checkSize = [](uintmax_t size) {
        const uintmax_t floats = size / sizeof(float);
        if (size < sizeof(float) || floats % embeddingDim != 0)
            throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                                   " bytes (not divisible by embedding dim 1024)");
        if (floats / embeddingDim > static_cast<uintmax_t>(maxVoiceFrames))
            throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(floats / embeddingDim) +
                                                   " frames (max 125)");
    };
    checkSize(fileSize);
    // Read no more than the size allows, and check again in case the file changed in between.
    const std::string bytes = TtsFile::readAll(url, static_cast<size_t>(fileSize));
    checkSize(bytes.size());
    const size_t size = bytes.size();
    const size_t floats = size / sizeof(float);
    const size_t frames = floats / embeddingDim;
    // Reinterprets the bytes as host-order floats, the inverse of `saveVoice`.
    std::vector<float> prompt(floats);
    std::memcpy(prompt.data(), bytes.data(), floats * sizeof(float));
    pocketTtsVoiceClonerLogger().info("Loaded voice from " + url.filename().string() + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(size / 1024) + " KB)");
    return PocketTtsVoiceData(std::move(prompt), static_cast<int>(frames), std::nullopt);
}

}  // namespace vocalith
