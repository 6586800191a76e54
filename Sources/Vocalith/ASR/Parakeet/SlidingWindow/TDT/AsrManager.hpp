#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"
#include "Vocalith/Shared/ProgressEmitter.hpp"

namespace vocalith {

// The batch Parakeet TDT recogniser: one installed model set, turning files and 16 kHz sample arrays into
// results. Its installed models are guarded by a lock that is never held across a prediction, so calls
// may arrive while one of its own transcriptions waits (the chunked transcriber decodes on it).
class AsrManager {
  public:
    using Vocabulary = std::unordered_map<int64_t, std::string>;

    // How one inference run declares the window's length to the models.
    struct InferenceLengthPolicy {
        int64_t rawValue = 0;
        static constexpr int64_t encoderFull = 1;
        static constexpr int64_t preprocessorFull = 2;
        static constexpr int64_t trimmedTail = 4;
        bool contains(int64_t option) const { return (rawValue & option) != 0; }
        std::string description() const;
    };
    static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();

    struct InferenceResult {
        TdtHypothesis hypothesis;
        int64_t encoderSequenceLength = 0;
    };

    explicit AsrManager(ASRConfig config = ASRConfig::defaults(),
                        std::optional<AsrModels> models = std::nullopt);
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    std::optional<AsrModelVersion> modelVersion() const;
    int64_t decoderLayerCount() const;
    bool melChunkContext() const;
    bool isAvailable() const;
    Vocabulary vocabulary() const;
    std::unordered_set<int64_t> punctuationTokenIds() const;

    // Windows this recogniser has run through its preprocessor and encoder, empty-decode retries included.
    int64_t encodedWindowCount() const { return encodedWindows_.load(std::memory_order_relaxed); }

    // A recogniser sharing this one's loaded models and configuration; none without models.
    std::unique_ptr<AsrManager> makeWorkerClone() const;
    void loadModels(const AsrModels& models);
    void reset();
    void cleanup();
    std::shared_ptr<ProgressEmitter::Stream> transcriptionProgressStream();

    // A stop request ends a transcription longer than one window with CancellationError.
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // A buffer in any format, converted to 16 kHz mono first (conversion errors pass unchanged).
    ASRResult transcribeBuffer(const platform::audio::PcmBuffer& buffer, TdtDecoderState& decoderState,
                               std::optional<Language> language = std::nullopt);
    ASRResult transcribeFile(const std::filesystem::path& url, TdtDecoderState& decoderState,
                             std::optional<Language> language = std::nullopt, std::stop_token stop = {});
    // A file of any length through a temporary sample file on disk and the chunked transcriber; the
    // decoder state is not used. The temporary file is gone when the call returns.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt,
                                   std::stop_token stop = {});
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt, std::stop_token stop = {});

    // One window of a sliding-window stream, continuing from the last word of the tokens before it.
    // Returned frames are relative to this window; the caller drops `droppedPreviousTokens` of its own.
    struct ChunkTranscription {
        std::vector<int64_t> tokens;
        std::vector<int64_t> timestamps;
        std::vector<float> confidences;
        int64_t encoderSequenceLength = 0;
        int64_t droppedPreviousTokens = 0;
    };
    ChunkTranscription transcribeChunk(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                       const std::vector<int64_t>& previousTokens,
                                       const std::optional<std::vector<int64_t>>& previousTokenTimestamps,
                                       int64_t globalFrameOffset, bool isLastChunk,
                                       std::optional<Language> language = std::nullopt);

    // One window through preprocessor, encoder and decoder, recovering an empty decode of speech.
    InferenceResult executeMLInferenceWithTimings(
        const std::vector<float>& samples, std::optional<int64_t> originalLength,
        std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState,
        int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
        std::optional<Language> language, std::optional<int64_t> emitTokensAfterGlobalFrame = std::nullopt,
        std::optional<int64_t> initialTimeIndexOverride = std::nullopt, std::stop_token stop = {});

    platform::ml::FeatureProvider preparePreprocessorInput(const std::vector<float>& samples,
                                                           std::optional<int64_t> actualLength) const;
    static platform::ml::FeatureProvider declaringFullMelLength(
        const platform::ml::FeatureProvider& provider);
    static std::pair<std::vector<float>, int64_t> frameAlignedAudio(const std::vector<float>& samples,
                                                                    bool allowAlignment);
    static bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength);
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);

    std::string convertTokensToText(const std::vector<int64_t>& tokenIds) const;
    float calculateConfidence(int64_t tokenCount, bool isEmpty,
                              const std::vector<float>& tokenConfidences) const;
    // Removes from the start of `current` the tokens that repeat the end of `previous`.
    struct Deduplicated {
        std::vector<int64_t> deduped;
        int64_t removedCount = 0;
    };
    Deduplicated removeDuplicateTokenSequence(
        const std::vector<int64_t>& previous, const std::vector<int64_t>& current, int64_t maxOverlap,
        const std::optional<std::vector<int64_t>>& previousTimestamps,
        const std::optional<std::vector<int64_t>>& currentTimestamps, int64_t frameTolerance,
        const std::optional<std::unordered_set<int64_t>>& punctuationTokens) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int64_t>& tokenIds,
                                                const std::vector<int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int64_t>& tokenDurations) const;

    // Word-level reconciliation of the seam between a window and the tokens before it. Pieces are the
    // vocabulary texts of the tokens; a piece beginning with the word-boundary mark or a space starts a word.
    struct WordEntry {
        std::string core;
        int64_t frame = 0;
        bool operator==(const WordEntry&) const = default;
    };
    struct SeamDrop {
        int64_t droppedPrevious = 0;
        int64_t droppedCurrent = 0;
        bool operator==(const SeamDrop&) const = default;
    };
    static std::string wordCore(std::span<const std::string> pieces);
    static std::optional<int64_t> trailingWordStartIndex(const std::vector<std::string>& pieces);
    static bool isPunctuationPiece(const std::string& piece);
    static bool startsWordPiece(const std::vector<std::string>& pieces, int64_t index);
    static int64_t wordExtent(const std::vector<std::string>& pieces, int64_t from);
    static std::vector<WordEntry> words(const std::vector<std::string>& pieces,
                                        const std::vector<int64_t>& timestamps, int64_t upTo);
    static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);
    static SeamDrop reconcileFinalWindowSeam(
        const std::vector<int64_t>& previousTokens, const std::vector<int64_t>& previousTimestamps,
        int64_t trailingWordStart, const std::vector<int64_t>& currentTokens,
        const std::vector<int64_t>& currentTimestamps, const std::vector<std::string>& currentPieces,
        const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
        const std::vector<int64_t>& suppressedTimestamps, int64_t jitterFrames, int64_t frameTolerance);

  private:
    // What one transcription reads of the installed state, taken under the lock and then used without it.
    struct Installed {
        std::optional<AsrModels> models;
        Vocabulary vocabulary;
        std::unordered_set<int64_t> punctuationTokenIds;
    };
    std::shared_ptr<const Installed> installed() const;
    // A worker clone: the same installed state, nothing logged, nothing prewarmed.
    AsrManager(ASRConfig config, std::shared_ptr<const Installed> installed);
    static std::shared_ptr<const Installed> installation(const AsrModels& models);

    InferenceResult runInference(const Installed& installed, const std::vector<float>& samples,
                                 std::optional<int64_t> originalLength,
                                 std::optional<int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
                                 TdtDecoderState& decoderState, int64_t contextFrameAdjustment,
                                 bool isLastChunk, int64_t globalFrameOffset,
                                 std::optional<Language> language,
                                 std::optional<int64_t> emitTokensAfterGlobalFrame,
                                 std::optional<int64_t> initialTimeIndexOverride,
                                 const std::stop_token& stop) const;
    static platform::ml::FeatureProvider prepareEncoderInput(
        const platform::ml::Model& encoder, const platform::ml::FeatureProvider& preprocessorOutput,
        const platform::ml::FeatureProvider& originalInput);
    ASRResult transcribeLong(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                             std::chrono::steady_clock::time_point startTime,
                             std::optional<Language> language, std::stop_token stop);

    AppLogger logger_{"ASR"};
    const ASRConfig config_;
    mutable std::atomic<int64_t> encodedWindows_{0};
    std::shared_ptr<ProgressEmitter> progressEmitter_ = std::make_shared<ProgressEmitter>();

    mutable std::mutex mutex_;
    std::shared_ptr<const Installed> installed_;
};

}  // namespace vocalith
