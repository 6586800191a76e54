#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrEouProvider.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrRawTokenProvider.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrTokenTimestampProvider.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

// Cache-aware streaming recogniser for the small Parakeet transducer that emits an end-of-utterance
// token. Audio is cut into fixed overlapping chunks; each runs once through a streaming encoder that
// carries its caches forward, and the transducer decoder's end-of-utterance token is debounced into one
// end-of-utterance event. Every operation runs on the recogniser's own serial queue, as do the callbacks.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
  public:
    using Callback = std::function<void(const std::string&)>;

    // A loaded model set; the fused decoder+joint model is optional.
    struct Models {
        std::shared_ptr<const platform::ml::Model> streamingEncoder;
        std::shared_ptr<const platform::ml::Model> decoder;
        std::shared_ptr<const platform::ml::Model> joint;
        std::shared_ptr<const platform::ml::Model> fused;
        std::shared_ptr<const Tokenizer> tokenizer;
    };

    static constexpr const char* fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

    explicit StreamingEouAsrManager(platform::ml::ModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    int64_t eouDebounceMs = 1280, bool debugFeatures = false);
    ~StreamingEouAsrManager() override;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    bool eouDetected() const;
    platform::ml::ModelConfiguration configuration() const;
    int64_t eouDebounceMs() const;
    void setEouDebounceMs(int64_t milliseconds);
    int64_t processedChunks() const;
    int64_t totalSamplesProcessed() const;
    // Whether the loaded decoder runs the fused model.
    bool usesFusedDecoder() const;

    std::string displayName() const override;
    void loadModels() override;
    void loadModels(const std::filesystem::path& folder);
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    // Installs models loaded elsewhere (a shared set, or stand-ins), as loading from a folder does.
    void installModels(Models models);

    // Converts and queues the buffer, decodes every complete chunk and returns "" (the transcript comes
    // through the callbacks and queries).
    std::string process(const platform::audio::PcmBuffer& audioBuffer);
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    // Queues zeros; a negative or non-finite duration queues nothing.
    void injectSilence(double seconds);
    // Decodes every queued sample (complete chunks, then the zero-padded rest) and returns the detokenized
    // stream, clearing the accumulated tokens.
    std::string finish() override;
    void reset() override;
    void cleanup() override;

    void setEouCallback(Callback callback);
    void setPartialCallback(Callback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override {
        setPartialCallback(std::move(callback));
    }
    std::string getPartialTranscript() const override;
    std::vector<int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<int64_t> getEouTimestampsMs() const override;
    void saveDebugFeatures(const std::filesystem::path& url) const;

    // Milliseconds from the stream start of tokens at `tokenFrames` of a chunk starting at `baseFrame`.
    static std::vector<int64_t> computeTokenTimestampsMs(int64_t baseFrame, const std::vector<int64_t>& tokenFrames,
                                                         int64_t frameDurationMs) {
        std::vector<int64_t> times;
        times.reserve(tokenFrames.size());
        for (const int64_t frame : tokenFrames) times.push_back((baseFrame + frame) * frameDurationMs);
        return times;
    }

  private:
    void loadModelsFromFolder(const std::filesystem::path& folder);
    void install(Models models);
    void resetStates();
    void processAvailableChunks();
    void processChunk(const std::vector<float>& chunk);
    // Whether this chunk confirmed an end of utterance.
    bool debounce(bool chunkHadTokens, bool decoderReportedEou);
    void resetLocked();

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    const AudioConverter audioConverter_;
    // The recogniser's executor: every field below is touched only on it.
    mutable SerialQueue queue_{"StreamingEOU"};

    int64_t processedChunks_ = 0;
    std::shared_ptr<const platform::ml::Model> streamingEncoder_;
    std::shared_ptr<const platform::ml::Model> decoder_;
    std::shared_ptr<const platform::ml::Model> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    std::unique_ptr<AudioMelSpectrogram> melProcessor_;
    std::vector<float> audioBuffer_;
    // Advanced whenever samples leave the front of audioBuffer_, so that the chunking loop notices a
    // callback that reset or drained the queue under it.
    uint64_t audioBufferGeneration_ = 0;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<int64_t> accumulatedEouTimestampsMs_;
    bool eouDetected_ = false;
    Callback eouCallback_;
    Callback partialCallback_;
    int64_t eouDebounceMs_;
    std::optional<int64_t> eouFirstDetectedAt_;
    int64_t totalSamplesProcessed_ = 0;
    platform::ml::ModelConfiguration configuration_;
    std::vector<float> debugFeatureBuffer_;
    std::optional<platform::ml::MultiArray> preCache_;
    std::optional<platform::ml::MultiArray> cacheLastChannel_;
    std::optional<platform::ml::MultiArray> cacheLastTime_;
    std::optional<platform::ml::MultiArray> cacheLastChannelLen_;
};

}  // namespace vocalith
