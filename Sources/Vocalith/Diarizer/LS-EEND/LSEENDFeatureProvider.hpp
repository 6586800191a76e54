#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDMetadata.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDState.hpp"
#include "Vocalith/Diarizer/LS-EEND/StreamingChunkQueue.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// Turns streamed audio into LS-EEND model inputs: samples at the model's rate are cut into whole audio
// chunks, turned into log10-mel frames centred on the session's running mean, and released one model
// chunk at a time with its validity mask and warm-up count. Every public operation holds the provider's
// mutex for its whole run.
class LSEENDFeatureProvider {
public:
    // Everything the provider holds, to undo a trial run. Move-only; restoring consumes it.
    struct Snapshot {
        LSEENDState state;  // a deep copy
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;

        Snapshot(LSEENDState state, StreamingChunkQueue melQueue, StreamingChunkQueue audioQueue,
                 std::vector<float> cmnMean, std::int64_t cmnCount, std::int64_t decoderMaskEnd);
        Snapshot(Snapshot&&) = default;
        Snapshot& operator=(Snapshot&&) = default;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
    };

    static constexpr float log10Scale = 0.43429446f;

    // Throws LSEENDError for metadata no front end can be built from, and array creation errors.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    // Model chunks ready without turning more audio into features.
    std::int64_t readyChunks() const;
    // Without a rate the samples are taken as the model's rate; with another rate they are resampled
    // (converter errors propagate and nothing is appended).
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Decodes and converts the file before taking the mutex, then appends and turns it into features.
    // Returns the samples appended.
    std::int64_t enqueueAudioFile(const std::filesystem::path& url);
    // Pads the end of the stream with silence so the last audio reaches a model chunk.
    void drainRightContextWithSilence(bool flush);
    // The next model chunk, or null. Every chunk is the same object: run it before asking for the next.
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot() const;
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    const AudioConverter& converter() const { return converter_; }
    const LSEENDInput& input() const { return *input_; }
    std::int64_t flushSampleCount() const { return flushSampleCount_; }
    const std::vector<float>& decoderMask() const { return decoderMask_; }
    // Copies for tests and diagnostics, taken under the mutex.
    StreamingChunkQueue melQueue() const;
    StreamingChunkQueue audioQueue() const;

private:
    // Both run with the mutex held.
    void appendSamples(std::span<const float> samples);
    void processAudioQueue();

    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    AudioConverter converter_;
    std::unique_ptr<LSEENDInput> input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex mutex_;
    std::vector<float> decoderMask_;  // convDelay zeros, then chunkSize ones
    std::int64_t flushSampleCount_ = 0;
    std::int64_t chunkFrames_ = 0;
    std::int64_t nMels_ = 0;
    std::int64_t framesPerAudioChunk_ = 0;
};

}  // namespace vocalith
