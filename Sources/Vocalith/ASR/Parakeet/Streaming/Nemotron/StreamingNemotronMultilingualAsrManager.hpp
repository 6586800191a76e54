#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "Platform/Audio/PcmBuffer.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelState.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/SharedNemotronMultilingualModels.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

class NemotronVocabularyBias;

// The multilingual cache-aware streaming transducer recogniser: one audio stream at a time over one loaded
// model bundle, or over a set shared with other recognisers. Every operation holds the recogniser's lock,
// so operations on one recogniser never overlap; partial transcripts reach the callback after the lock is
// released.
class StreamingNemotronMultilingualAsrManager {
  public:
    using PartialCallback = std::function<void(const std::string&)>;
    using Model = std::shared_ptr<platform::ml::Model>;

    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;
    ~StreamingNemotronMultilingualAsrManager();

    // Shared model sets and variant downloads.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& folder,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);
    // Installs a preloaded set; everything that changes during a stream is made anew for this recogniser.
    void loadFromShared(const SharedNemotronMultilingualModels& models);
    static std::string languageDirectory(const std::string& languageCode);
    static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    // Whether the tokenizer also maps "<blank>" under an id other than the metadata's blank id.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath);
    // True for remote paths inside model packages: downloads fetch compiled models only.
    static bool skipsDownloadPath(const std::string& path);

    // Model location, compute units and prediction options.
    static platform::ml::ModelConfiguration computeUnitOverride(const std::string& name,
                                                                const platform::ml::ModelConfiguration& base,
                                                                const AppLogger& logger);
    static std::optional<platform::ml::PredictionOptions> makePredictionOptions(const Model& model);

    // Read-only state.
    NemotronMultilingualStreamingConfig config() const;
    platform::ml::ModelConfiguration mlConfiguration() const;
    uint64_t prepNanos() const;
    uint64_t encNanos() const;
    uint64_t decNanos() const;
    int64_t chunkCount() const;
    int64_t vadSkipCount() const;
    int64_t specWindowsTotal() const;
    int64_t specWindowsAllBlank() const;
    int64_t specWindowsHitNonBlank() const;
    int64_t detectedBlankSpanCount() const;
    int64_t blankRescueCount() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool append);

    // What a loaded recogniser holds, for callers that inspect it (and tests).
    struct Slots {
        Model encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointNoEncProjBatched;
        int64_t jointNoEncProjBatchedK = 0;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        const NemotronMelExtractor* melExtractor = nullptr;
        const NemotronMelExtractor* prefetchMelExtractor = nullptr;
        std::optional<platform::ml::ModelState> encoderState;
        platform::ml::MultiArray cacheChannel, cacheTime, cacheLen, hState, cState;
        platform::ml::MultiArray encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
        int32_t lastToken = 0;
        std::optional<std::filesystem::path> modelDirectory;
        int predictionOptionCount = 0;
    };
    Slots slots() const;

    // Loading one bundle folder: every slot is emptied first, so nothing of an earlier bundle stays in
    // use, and a folder without a complete decode path is refused.
    void loadModels(const std::filesystem::path& folder);

    // Audio intake and finishing.
    void appendAudio(const platform::audio::PcmBuffer& buffer);
    std::string process(const platform::audio::PcmBuffer& buffer);
    std::string process(std::span<const float> samples);
    std::string finish();
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    struct DecodeStats {
        int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };
    DecodeStats lastDecodeStats() const;
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);
    // Whether some character of the text is a letter, a mark or a digit.
    static bool containsLexicalContent(const std::string& text);

    // Chunk buffers: copies between model arrays, read through the sources' strides and element types.
    static platform::ml::MultiArray prependMelCachePure(const platform::ml::MultiArray& melCache,
                                                        const platform::ml::MultiArray& chunkMel,
                                                        int64_t totalMelFrames, int64_t melFeatures,
                                                        int64_t preEncodeCache);
    static platform::ml::MultiArray extractMelCachePure(const platform::ml::MultiArray& chunkMel, int64_t melFeatures,
                                                        int64_t preEncodeCache);
    static void fillEncoderStep(const platform::ml::MultiArray& into, const platform::ml::MultiArray& encoded,
                                int64_t timeIndex);
    static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, int64_t timeIndex);
    static void fillEncoderProjStep(const platform::ml::MultiArray& into, const platform::ml::MultiArray& encoderProj,
                                    int64_t timeIndex);
    static platform::ml::MultiArray extractEncoderProjStep(const platform::ml::MultiArray& encoderProj,
                                                           int64_t timeIndex);
    static platform::ml::MultiArray sliceDecoderOutput(const platform::ml::MultiArray& decoderOut);

    // Custom vocabulary: terms become a logit bias on the decode paths that give logits.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    bool vocabularyBiasActive() const;

    // Session controls.
    void setPartialCallback(PartialCallback callback);
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    void setPromptId(int64_t promptId);
    int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;
    void reset();
    void cleanup();

  private:
    struct DecodeState {
        int32_t token = 0;
        platform::ml::MultiArray h;
        platform::ml::MultiArray c;
        std::vector<int64_t> newTokens;
    };
    // Everything a chunk step and the rescue tracking after it may change: put back so that a chunk is
    // committed whole or not at all. What grows with the stream (the token lists, the open span's audio)
    // is kept as its length only, so that taking one costs the same at any point of the stream.
    struct StreamSnapshot {
        platform::ml::MultiArray cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        platform::ml::MultiArray prefetchedEncoded, prefetchedEncoderProj, prefetchedMel, prefetchedCacheChannel,
            prefetchedCacheTime, prefetchedCacheLen;
        std::vector<float> prefetchedSamples;
        std::optional<platform::ml::ModelState> encoderStateCopy;
        int32_t lastToken = 0;
        int64_t absoluteFrameBase = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
        std::size_t tokenCount = 0, timingCount = 0, spanAudioSize = 0;
        std::optional<std::string> firstDetectedLanguage;
        int64_t rescueFrameCursor = 0, rescueSpanStartFrame = 0, rescueSpanLastSpeechFrame = 0, rescueSpanSpeechWindows = 0,
                rescueSpanPreRollFrames = 0, rescueSilentWindowRun = 0, detectedBlankSpanCount = 0, blankRescueCount = 0;
        bool rescueSpanOpen = false, rescueSpanOverflowed = false;
        std::vector<float> rescuePreRollTail;  // at most a few windows
    };
    // Tokens a rescue placed inside the lists while a chunk was being committed, undone if it fails.
    struct TokenInsertion {
        std::size_t idAt = 0, idCount = 0, timingAt = 0, timingCount = 0;
    };
    StreamSnapshot captureStream() const;
    void restoreStream(StreamSnapshot&& snapshot);
    struct Prefetch;
    struct PrefetchInput;
    // The next chunk's mel and encoder output, with the caches after it; nothing when there is nothing to
    // compute. Runs beside the decode and reads only what it is handed.
    static std::optional<Prefetch> runPrefetch(const PrefetchInput& input);

    // All of these run with mutex_ held.
    bool readyForIntake() const;
    std::string processLocked(std::span<const float> samples, std::vector<std::string>& partials);
    // A chunk step and the rescue tracking after it, committed together or not at all.
    void commitChunk(std::span<const float> chunk, std::optional<std::span<const float>> next,
                     std::vector<std::string>& partials);
    void updateRescueSpans(std::span<const float> chunk, int64_t chunkStartFrame, std::vector<std::string>& partials);
    void closeSpanAndMaybeRescue(std::vector<std::string>& partials);
    void rescueDecode(const std::vector<float>& span, int64_t spanStartFrame, int64_t spanEndFrame,
                      std::vector<std::string>& partials);
    void resetStatesForRescue();
    static float rescueRmsThreshold();
    static bool blankRescueEnabled();
    void processChunkUnguarded(std::span<const float> chunk, std::optional<std::span<const float>> next,
                               std::vector<std::string>& partials);
    // Frame t of the encoder output, and of its projection when the B3+B1 model can use it.
    std::pair<platform::ml::MultiArray, platform::ml::MultiArray> frameSteps(const platform::ml::MultiArray& encoded,
                                                                            const platform::ml::MultiArray& encoderProj,
                                                                            int64_t t) const;
    void decodeFrames(const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj,
                      int64_t frames, DecodeState& state);
    void emitToken(int32_t token, int64_t frameInChunk, DecodeState& state, const platform::ml::MultiArray& h,
                   const platform::ml::MultiArray& c);
    void appendTokenTiming(int64_t token, int64_t frameInChunk);
    std::optional<std::string> tokenizerPiece(int64_t token) const;
    int32_t selectToken(const platform::ml::MultiArray& logits);
    // `count` scores of the logits from logical element `offset` on, as contiguous floats: the array's own
    // memory when it is dense float32, else a copy in logitScratch_ (valid until the next call).
    std::span<const float> logitScores(const platform::ml::MultiArray& logits, int64_t offset, int64_t count);
    bool vocabularyBiasPrefersLogits() const;
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string& uncompiled);
    void warmupModels();
    void clearModelSlots();
    void deliver(std::vector<std::string>& partials);
    void rebuildVocabularyBias();
    void loadLogitsStepDecoderForVocabulary();
    void runSpeculativeBlankDecode(const platform::ml::MultiArray& encoded, const platform::ml::MultiArray& encoderProj,
                                   int64_t frames, DecodeState& state);
    // One greedy step on a frame through the preferred path; the blank id when the frame is done.
    int32_t decodeStep(const platform::ml::MultiArray& encoderStep, const platform::ml::MultiArray& projStep,
                       DecodeState& state, bool freshTokenArrays, bool drain, platform::ml::MultiArray& h,
                       platform::ml::MultiArray& c);
    // Chooses among the scores of one step: the first largest, unless a vocabulary candidate's boosted
    // score beats it. `count` scores are read through `score`.
    int32_t chooseToken(std::span<const float> scores);
    // Hands a closed or overflowed span's audio on: the first of a chunk is kept until the chunk commits,
    // since a chunk that fails must put the span open before it back as it was.
    void retireSpanAudio(std::vector<float>&& audio);

    // The text of every accumulated id, reading only the ids added since the last call.
    std::string partialTranscript();
    void resetStates();
    void resetRescueState();
    void applyForcedPrefixIfNeeded();
    void installSharedLocked(const SharedNemotronMultilingualModels& models);
    void makeStepBuffers();
    void refreshPredictionOptions();

    mutable std::mutex mutex_;

    AppLogger logger_{"NemotronMultilingualStreaming"};
    std::optional<NemotronMelExtractor> melExtractor_;
    std::optional<NemotronMelExtractor> prefetchMelExtractor_;
    Model encoder_;
    Model decoder_;
    Model joint_;
    Model decoderJoint_;
    Model decoderJointArgmax_;
    Model decoderJointNoEncProj_;
    Model jointNoEncProjBatched_;
    int64_t jointNoEncProjBatchedK_ = 8;
    AudioConverter audioConverter_;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
    NemotronMultilingualStreamingConfig config_;
    bool appendTerminalPunctuation_ = false;
    std::vector<float> audioBuffer_;
    int64_t audioBufferOffset_ = 0;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::shared_ptr<NemotronVocabularyBias> vocabularyBias_;
    std::optional<std::filesystem::path> modelDirectory_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    int64_t absoluteFrameBase_ = 0;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;
    platform::ml::MultiArray cacheChannel_;
    platform::ml::MultiArray cacheTime_;
    platform::ml::MultiArray cacheLen_;
    std::optional<platform::ml::ModelState> encoderState_;
    platform::ml::MultiArray melCache_;
    platform::ml::MultiArray prefetchedMel_;
    std::optional<platform::ml::PredictionOptions> encoderPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> decoderPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> jointPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> decoderJointPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> decoderJointArgmaxPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> decoderJointNoEncProjPredictionOptions_;
    std::optional<platform::ml::PredictionOptions> jointNoEncProjBatchedPredictionOptions_;
    platform::ml::MultiArray encoderStepBuf_;
    platform::ml::MultiArray encoderProjStepBuf_;
    platform::ml::MultiArray encProjReusable_;
    platform::ml::MultiArray encProjBatchReusable_;
    platform::ml::MultiArray tokenInputBuf_;
    platform::ml::MultiArray tokenLenBuf_;
    platform::ml::MultiArray prefetchedEncoded_;
    platform::ml::MultiArray prefetchedEncoderProj_;
    platform::ml::MultiArray prefetchedCacheChannel_;
    platform::ml::MultiArray prefetchedCacheTime_;
    platform::ml::MultiArray prefetchedCacheLen_;
    // The samples the stored prefetch was computed from, and (in prefetchedMel_ and the three
    // prefetchedCache fields) the caches as they were before it advanced them: a step handed other samples
    // puts those back and computes its own encoder output.
    std::vector<float> prefetchedSamples_;
    uint64_t prepNanos_ = 0;
    uint64_t encNanos_ = 0;
    uint64_t decNanos_ = 0;
    int64_t chunkCount_ = 0;
    int64_t vadSkipCount_ = 0;
    int64_t specWindowsTotal_ = 0;
    int64_t specWindowsAllBlank_ = 0;
    int64_t specWindowsHitNonBlank_ = 0;
    int64_t vadConsecutiveLowChunks_ = 0;
    int64_t rescueFrameCursor_ = 0;
    bool rescueSpanOpen_ = false;
    int64_t rescueSpanStartFrame_ = 0;
    int64_t rescueSpanLastSpeechFrame_ = 0;
    int64_t rescueSpanSpeechWindows_ = 0;
    int64_t rescueSpanPreRollFrames_ = 0;
    int64_t rescueSilentWindowRun_ = 0;
    std::vector<float> rescueSpanAudio_;
    bool rescueSpanOverflowed_ = false;
    // While a chunk is committed: the span audio it retired first, and the rescues' insertions.
    bool trackingCommit_ = false;
    std::optional<std::vector<float>> retiredSpanAudio_;
    std::vector<TokenInsertion> commitInsertions_;
    // Scores of a logits row that is not dense float32, copied into one contiguous run.
    std::vector<float> logitScratch_;
    // The partial transcript's text built so far, for the first `read` accumulated ids: cleared whenever
    // the list changes other than at its end.
    struct PartialText {
        std::size_t read = 0;
        std::string built;
    } partialText_;
    std::vector<float> rescuePreRollTail_;
    bool inBlankRescue_ = false;
    int64_t detectedBlankSpanCount_ = 0;
    int64_t blankRescueCount_ = 0;
    platform::ml::MultiArray hState_;
    platform::ml::MultiArray cState_;
    int32_t lastToken_ = 0;
    int32_t currentPromptId_ = 0;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;
    PartialCallback partialCallback_;
    int64_t processedChunks_ = 0;
    int64_t lastFinishTokenCount_ = 0;
    std::optional<std::string> lastFinishDetectedLanguage_;
    int64_t lastFinishProcessedChunks_ = 0;
    platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace vocalith
