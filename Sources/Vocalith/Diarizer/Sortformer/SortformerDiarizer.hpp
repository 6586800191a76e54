#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Diarizer/Diarizer.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerModels.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AudioMelSpectrogram.hpp"

namespace vocalith {

// Streaming end-to-end diarization for up to four speakers: audio of any length and rate becomes log-mel
// frames as it arrives, overlapping chunks (core plus left and right context) run through the model with
// the FIFO and speaker cache, and the per-frame probabilities fill the timeline. Every operation holds
// the diarizer's lock for its whole run, model runs included. A progress callback runs under that lock:
// it may read the diarizer, while a call that would change it throws SortformerError invalidState (those
// that cannot throw log and do nothing).
class SortformerDiarizer final : public Diarizer {
public:
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaults(),
                                const DiarizerTimelineConfig& timelineConfig = DiarizerTimelineConfig::sortformerDefault());

    // Loads without the lock; a failed load leaves the diarizer as it was. Audio buffered before is dropped.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const { return config_; }
    SortformerStreamingState state() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / static_cast<double>(config_.frameDurationSeconds()); }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // 16 kHz samples; never throws.
    void addAudio(std::span<const float> samples);
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      const ProgressCallback& progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processCompleteFile(const std::filesystem::path& audioFileURL,
                                                          std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback) override;
    void reset() noexcept override;
    void cleanup() noexcept override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> named,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    struct Chunk {
        std::vector<float> features;
        std::int64_t frameCount = 0;
        std::int64_t leftOffset = 0;  // mel frames of left context in front of the core
        std::int64_t coreEnd = 0;     // feature-buffer frame after the core
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    void installLocked(SortformerModels models);
    void validateConfigMatch(const SortformerModels& models) const;
    // False when the session has ended and the samples were dropped.
    bool appendLocked(std::span<const float> samples);
    void resetMelStreamLocked();
    void preprocessAudioToFeaturesLocked();
    void emitMelFramesLocked(std::int64_t count);
    void padAndEmitRemainingMelLocked();
    // The contexts in diarization frames; a negative setting counts as none, so a cut never reaches
    // outside the buffered frames.
    std::int64_t leftContextFrames() const { return std::max<std::int64_t>(config_.chunkLeftContext, 0); }
    std::int64_t rightContextFrames() const { return std::max<std::int64_t>(config_.chunkRightContext, 0); }
    // The next chunk without consuming it: commitChunkLocked does, once the chunk has run, so a chunk
    // whose run fails is cut again by the next call.
    std::optional<Chunk> getNextChunkFeaturesLocked() const;
    void commitChunkLocked(const Chunk& chunk);
    // Drops the frames before the next core's left context: once per call rather than per chunk, so a
    // long recording appended at once is not moved down again for every chunk.
    void compactFeatureBufferLocked();
    // Runs the model and the state update on one chunk of mel features.
    StreamingUpdateResult runChunkLocked(const std::vector<float>& features, std::int64_t frameCount,
                                         std::int64_t leftContext, std::int64_t rightContext);
    // Every chunk that can be cut. When a chunk fails after others ran in this call, those are handed to
    // the timeline before the error leaves, so the state and the delivered frames stay in step.
    std::optional<DiarizerChunkResult> makeStreamingChunkLocked();
    DiarizerTimelineUpdate deliverLocked(const DiarizerChunkResult& result);
    std::optional<DiarizerTimelineUpdate> processLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    std::shared_ptr<DiarizerTimeline> processCompleteInternal(const std::vector<float>& samples,
                                                              std::optional<bool> keepingEnrolledSpeakers,
                                                              bool finalizeOnCompletion,
                                                              const ProgressCallback& progressCallback);
    std::shared_ptr<DiarizerSpeaker> enrollSpeakerInternal(const std::vector<float>& samples,
                                                           const std::optional<std::string>& named,
                                                           bool overwritingAssignedSpeakerName);

    // On the thread of a progress callback the run that called it holds the lock and waits in the
    // callback: reads take the fields as they stand, changes are refused (SortformerError invalidState).
    bool inOwnCallback() const { return callbackThread_.load() == std::this_thread::get_id(); }
    std::unique_lock<std::mutex> lockForReading() const;
    std::unique_lock<std::mutex> lockForChanging() const;

    mutable std::mutex lock_;
    std::atomic<std::thread::id> callbackThread_{};
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    const AppLogger logger_{"SortformerDiarizerPipeline"};
    const SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace vocalith
