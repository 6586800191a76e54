#pragma once

#include <cstdint>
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
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedMelExtractor.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedStreamingWindower.hpp"
#include "Vocalith/ASR/Parakeet/WordTiming.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/SerialQueue.hpp"

namespace vocalith {

// Live transcription with the unified model at one fixed latency. The encoder keeps no state, so every step
// re-encodes a window of left context, the new chunk and look-ahead audio, and decodes only the chunk's
// frames with a decoder whose state runs on through the stream. With a custom vocabulary the text is
// rescored in segments of about 15 s cut at word boundaries. Every operation runs on the recogniser's own
// serial queue, as does the partial callback.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
  public:
    // No configuration means CPU and Neural Engine with low-precision GPU accumulation allowed.
    StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                               UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
    ~StreamingUnifiedAsrManager() override;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    platform::ml::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(platform::ml::ModelConfiguration configuration);

    void loadModels(const std::optional<std::filesystem::path>& directory,
                    const std::optional<platform::ml::ModelConfiguration>& configuration,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels(const std::filesystem::path& folder);
    // Installs models loaded elsewhere (a shared set, or stand-ins), as loading from a folder does.
    void installModels(UnifiedModels models);

    // Hands out the timings of the tokens decoded since the last call of either; they are the recognised
    // tokens' timings, whatever rescoring later does to the text.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    // Text streamed so far stays in front; only audio that arrives later is rescored. A failure to build
    // the session changes nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    std::string displayName() const override;
    void loadModels() override;
    void appendAudio(const platform::audio::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // The stream's bookkeeping, for callers that watch memory and tests.
    int64_t samplesGlobalStart() const;
    int64_t retainedSampleCount() const;
    int64_t vocabAudioGlobalStart() const;
    int64_t vocabAudioSampleCount() const;
    UnifiedStreamingWindower windower() const;

    // How many leading timings form the next vocabulary segment: all when forced, else every timing before
    // the last word start (none while that is the first timing).
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    // The timings from the segment start on, shifted to it.
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

  private:
    std::string streamingEncoderFile() const;
    void loadModelsFromFolder(const std::filesystem::path& folder);
    // The decoder and the front end over the models in `models_`.
    void install();
    void runWindows(bool isFinal);
    void processWindow(const UnifiedStreamingWindower::WindowPlan& plan);
    void trimSamples();
    std::string currentTranscript() const;
    void notifyPartial();
    void resetLocked();
    void maybeRescoreSegment(bool force);
    void dropVocabAudio(int64_t count);

    AppLogger logger_{"UnifiedStreaming"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const AudioConverter audioConverter_;
    // The recogniser's executor: every field below is touched only on it.
    mutable SerialQueue queue_{"UnifiedStreaming"};

    UnifiedModels models_;
    std::optional<UnifiedMelExtractor> melExtractor_;
    std::vector<float> samples_;
    int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    platform::ml::ModelConfiguration mlConfiguration_;

    // Vocabulary boosting: its presence switches the recogniser into segment mode.
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    int64_t vocabAudioGlobalStart_ = 0;
    double vocabSegmentSeconds_ = 15.0;
    double vocabPreRollSeconds_ = 1.0;
};

}  // namespace vocalith
