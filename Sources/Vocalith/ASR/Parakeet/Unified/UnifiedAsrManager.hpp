#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/ModelConfiguration.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

// Transcribes whole recordings with the unified model: windows of almost 15 s overlapping by 2 s, each
// encoded on its own and decoded from a fresh decoder state, merged like the long-audio transcriber's chunks.
// As a streaming recogniser it buffers the audio and transcribes it in one piece on finish(). Every
// operation runs on the recogniser's own serial queue, as does the partial callback.
class UnifiedAsrManager final : public StreamingAsrManager {
  public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    // No configuration means CPU and Neural Engine with low-precision GPU accumulation allowed.
    UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    platform::ml::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ml::ModelConfiguration configuration);

    // Downloads into `directory` (else the default models folder) when files are missing, then loads.
    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels(const std::filesystem::path& folder);
    // Installs models loaded elsewhere (a shared set, or stand-ins), as loading from a folder does.
    void installModels(UnifiedModels models);

    // A failure to build the session leaves the previous one in place.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    std::string transcribe(const std::vector<float>& samples);
    std::string transcribe(const platform::audio::PcmBuffer& buffer);
    // With a vocabulary, the timings follow the rescored text: replaced words get the span of the words they
    // replaced.
    TranscriptionWithTimings transcribeWithTimings(const std::vector<float>& samples);

    std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
    void loadModels() override;
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    void processBufferedAudio() override {}
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Timings of a merged token list: frames of `secondsPerFrame`, each end clipped to the next start (not
    // below its own start) and the last to the clip's end. Ids without a piece are skipped.
    static std::vector<TokenTiming> tokenTimings(const std::vector<TokenEntry>& merged,
                                                 double secondsPerFrame,
                                                 const ChunkProcessor::Vocabulary& vocabulary,
                                                 std::optional<double> clipDuration);

  private:
    void loadModelsFromFolder(const std::filesystem::path& folder);
    // The decoder and the front end over the models in `models_`.
    void install();
    std::vector<TokenEntry> decodedTokens(const std::vector<float>& samples, const Tokenizer& tokenizer);
    std::vector<TokenEntry> transcribeWindow(const std::vector<float>& samples, int64_t chunkStart,
                                             int64_t chunkEnd);
    TranscriptionWithTimings transcribeLocked(const std::vector<float>& samples);
    void resetLocked();

    AppLogger logger_{"UnifiedOffline"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    const AudioConverter audioConverter_;
    // The recogniser's executor: every field below is touched only on it.
    mutable SerialQueue queue_{"UnifiedOffline"};

    UnifiedModels models_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace vocalith
