#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowBatchDecoder.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AsyncStream.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// A live recogniser over the batch Parakeet recogniser: audio is cut into overlapping windows (left
// context, chunk, right context), each window is decoded continuing the stream's tokens, and its text is
// published as volatile or confirmed. One instance serves one stream from one source: streamAudio queues
// buffers, a recognition thread decodes them, finish() drains the queue and returns the transcript.
class SlidingWindowAsrManager {
  public:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting() const;
    void setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session);
    int64_t processedChunks() const;
    int64_t failedWindowCount() const;
    // Input buffers that could not be converted and were left out of the stream.
    int64_t droppedBufferCount() const;

    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Downloads the v3 int8 models when missing, loads them and continues as loadModels(models).
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels(const AsrModels& models);
    // Decodes windows on a decoder lent by the caller (a session's shared one, or a stand-in).
    void loadDecoder(std::shared_ptr<SlidingWindowBatchDecoder> decoder);

    // Throws the configuration's validation error, or ASRError::notInitialized without models. A stream
    // already running is stopped first, so only one thread ever reads the input queue.
    void startStreaming(AudioSource source);
    // Queues the buffer; dropped once the stream is finished or cancelled.
    void streamAudio(const platform::audio::PcmBuffer& buffer);
    // A new stream of window updates; it replaces the earlier one, which receives nothing more.
    AsyncStream<SlidingWindowTranscriptionUpdate> transcriptionUpdates();
    // Drains and decodes the queue and returns the transcript. Failed windows and dropped buffers are
    // logged as a warning and counted (failedWindowCount, droppedBufferCount); only a stream of which
    // nothing could be decoded throws its last failure.
    std::string finish();
    void reset();
    void cleanup();
    // Ends the update stream and stops reading input; the task still decodes the audio it holds, into
    // the transcripts only.
    void cancel();

    static std::vector<int64_t> applyGlobalFrameOffset(const std::vector<int64_t>& timestamps,
                                                       int64_t windowStartSample);
    static std::string appendingVolatile(const std::string& current, const std::string& addition);
    static std::optional<std::string> renderedLastWord(
        const std::string& rawText, const std::string& renderedText,
        const std::vector<VocabularyRescorer::RescoringResult>& replacements);

  private:
    struct UpdateChannel;
    struct RecognitionTask;
    using InputQueue = std::pair<AsyncStream<platform::audio::PcmBuffer>,
                                 AsyncStream<platform::audio::PcmBuffer>::Continuation>;

    SlidingWindowAsrManager(SlidingWindowAsrConfig config, InputQueue input);

    void recognitionLoop(std::stop_token stop);
    void appendSamples(const std::vector<float>& samples, const std::stop_token& stop);
    void flush(const std::stop_token& stop);
    void trimBuffer();
    // Decodes stream samples [windowStart, windowEnd) with the lock released, then moves the centre on.
    void decodeAndAdvance(std::unique_lock<std::mutex>& lock, int64_t windowStart, int64_t windowEnd,
                          bool isLastChunk, int64_t advance, const std::stop_token& stop);
    void processWindow(const std::vector<float>& windowSamples, int64_t windowStartSample, bool isLastChunk,
                       const std::stop_token& stop);
    void recordWindowFailure(std::exception_ptr error, uint64_t epoch);
    void recoverFromError(const std::exception_ptr& error);
    void resetDecoderState();
    void publish(const SlidingWindowTranscriptionUpdate& update);
    // Called with mutex_ held; returns the line to log once it is released.
    std::string updateTranscriptState(const std::string& windowText, float confidence, bool confirmed,
                                      double heard);

    AppLogger logger_{"SlidingWindowASR"};
    const AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    AsyncStream<platform::audio::PcmBuffer> inputSequence_;
    AsyncStream<platform::audio::PcmBuffer>::Continuation inputBuilder_;
    std::shared_ptr<UpdateChannel> updates_;

    // Serialises startStreaming, so that only one task ever reads the input queue; held while the
    // previous task winds down, which never takes it.
    std::mutex startMutex_;
    // Guards everything below; never held across a decode, a rescore, a callback or a wait for the task.
    mutable std::mutex mutex_;
    std::shared_ptr<SlidingWindowBatchDecoder> asrManager_;
    // Shared with the callers waiting for it, so that finish, cancel and cleanup all reach a running task.
    std::shared_ptr<RecognitionTask> recognizerTask_;
    // Advanced by reset(): a window decoded across a reset belongs to the cleared stream and is dropped.
    uint64_t streamEpoch_ = 0;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::vector<int64_t> accumulatedTokens_;
    std::vector<int64_t> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    int64_t bufferStartIndex_ = 0;
    int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    int64_t processedChunks_ = 0;
    int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    int64_t droppedBufferCount_ = 0;
    std::optional<SlidingWindowAsrError> lastBufferError_;
    // Set by cancel(), cleared by the next startStreaming (one task runs at a time).
    std::atomic<bool> cancelled_ = false;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace vocalith
