#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Tokenizer.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

// The English cache-aware streaming transducer of the Nemotron family. Queued 16 kHz audio is cut into
// fixed chunks; each runs once through an encoder that carries its caches forward and is decoded greedily
// by the prediction and joint networks (or their fused form). Every operation runs on the recogniser's own
// serial queue, as does the partial callback.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
  public:
    using Callback = std::function<void(const std::string&)>;

    // A loaded model set; the fused prediction-and-joint network is optional.
    struct Models {
        std::shared_ptr<const platform::ml::Model> encoder;
        std::shared_ptr<const platform::ml::Model> decoder;
        std::shared_ptr<const platform::ml::Model> joint;
        std::shared_ptr<const platform::ml::Model> decoderJoint;
        std::shared_ptr<const Tokenizer> tokenizer;
    };

    struct FinishedStream {
        std::string text;
        std::vector<TokenTiming> timings;
    };

    static constexpr int maxSymbolsPerFrame = 10;
    static constexpr double encoderFrameSeconds = 0.08;

    // No configuration: CPU and Neural Engine, low-precision GPU accumulation allowed. Loads nothing; the
    // geometry is the 2240 ms one until a model folder brings its own.
    explicit StreamingNemotronAsrManager(
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
        std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    NemotronStreamingConfig config() const;
    platform::ml::ModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    int64_t processedChunks() const;
    // Whether the loaded set decodes with the fused network.
    bool usesFusedDecoder() const;

    std::string displayName() const override;
    // Downloads the requested chunk size's repository (2240 ms when none) into the default models folder
    // when files are missing, then loads it.
    void loadModels() override;
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    // Loads a model folder. The recogniser changes only when the whole set loaded and its encoder passed
    // the probe; a failed load leaves the earlier set (or none) in place.
    void loadModels(const std::filesystem::path& folder);
    // Installs models loaded elsewhere with their geometry, as loading a folder does.
    void installModels(Models models, const NemotronStreamingConfig& config);

    void setPartialCallback(Callback callback);
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override {
        setPartialCallback(std::move(callback));
    }

    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    // Queues the buffer and decodes every complete chunk; returns "" (the text comes through the
    // callback and getPartialTranscript()).
    std::string process(const platform::audio::PcmBuffer& audioBuffer);
    // Decodes every queued sample (the last chunk padded with zeros) and returns the stream's text,
    // clearing the accumulated tokens. The acoustic context and the stream clock carry on until reset().
    std::string finish() override;
    FinishedStream finishWithTokenTimings();
    void reset() override;
    void cleanup() override;

    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;

  private:
    // Encoder caches and decoding state as a reset leaves them.
    struct FreshState {
        platform::ml::MultiArray cacheChannel;
        platform::ml::MultiArray cacheTime;
        platform::ml::MultiArray cacheLen;
        platform::ml::MultiArray h;
        platform::ml::MultiArray c;
    };

    static FreshState freshState(const NemotronStreamingConfig& config);
    // Whether the encoder computes anything: one whose program failed to build answers with zeros only.
    static bool encoderProducesNonZeroOutput(const platform::ml::Model& encoder,
                                             const NemotronStreamingConfig& config, const FreshState& state);

    // What one chunk produced; applied to the recogniser only once the whole chunk has decoded.
    struct ChunkResult;
    struct DecoderState {
        platform::ml::MultiArray h;
        platform::ml::MultiArray c;
        int32_t lastToken = 0;
    };

    void loadFolder(const std::filesystem::path& folder);
    void install(Models models, const NemotronStreamingConfig& config);
    void resetStates();
    // Installs fresh caches and decoding state of config_; never fails.
    void adopt(FreshState state);
    void resetLocked();
    void processAvailableChunks();
    void processChunk(std::span<const float> chunk);
    ChunkResult decodeChunk(std::span<const float> chunk) const;
    void decodeFrame(const platform::ml::MultiArray& frame, int64_t frameIndex, DecoderState& state,
                     ChunkResult& result) const;
    platform::ml::MultiArray prependMelCache(const platform::ml::MultiArray& mel) const;
    platform::ml::MultiArray extractMelCache(const platform::ml::MultiArray& mel) const;
    std::string decodeText() const;

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    const AudioConverter audioConverter_;
    // The recogniser's executor: every field below is touched only on it.
    mutable SerialQueue queue_{"NemotronStreaming"};

    std::optional<NemotronMelExtractor> melExtractor_;
    std::shared_ptr<const platform::ml::Model> encoder_;
    std::shared_ptr<const platform::ml::Model> decoder_;
    std::shared_ptr<const platform::ml::Model> joint_;
    std::shared_ptr<const platform::ml::Model> decoderJoint_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    // Advanced whenever queued samples are dropped or replaced, so that the chunking loop notices a
    // callback that reset or drained the queue under it.
    uint64_t audioBufferGeneration_ = 0;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    platform::ml::MultiArray cacheChannel_;
    platform::ml::MultiArray cacheTime_;
    platform::ml::MultiArray cacheLen_;
    platform::ml::MultiArray melCache_;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    int32_t lastToken_ = 1024;
    Callback partialCallback_;
    int64_t processedChunks_ = 0;
    platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace vocalith
