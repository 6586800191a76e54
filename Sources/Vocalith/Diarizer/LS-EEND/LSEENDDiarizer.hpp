#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/ML/ComputeUnits.hpp"
#include "Vocalith/Diarizer/Diarizer.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDFeatureProvider.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {

// The streaming diarizer on the LS-EEND model: audio goes through the feature front end, every ready
// chunk through the model, and each chunk's speaker probabilities (after its warm-up rows) into the
// timeline as finalized frames. No lock: one caller at a time.
class LSEENDDiarizer final : public Diarizer {
public:
    // Uninstalled, with an empty timeline (1 slot, 0.1 s frames unless configured).
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig);
    // Loads the build from the library's models folder, on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig);

    // A new timeline replaces the old one: read `timeline()` again afterwards. When building the front
    // end fails, the diarizer is left as it was.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::all,
                    const DownloadProgressHandler& progressHandler = {});

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);

    const std::shared_ptr<LSEENDModel>& model() const { return model_; }
    const std::shared_ptr<LSEENDFeatureProvider>& session() const { return session_; }
    const DiarizerTimelineConfig& timelineConfig() const { return timelineConfig_; }
    std::int64_t framesFedToModel() const { return framesFedToModel_; }
    bool finalized() const { return finalized_; }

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
    // The chunk loop: every chunk the provider releases, through the model, into the timeline.
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    void flush(bool recordFrames, bool finalizeOnCompletion, const ProgressCallback& progressCallback);
    // The slot count and frame duration follow the model; everything else comes from `base`.
    DiarizerTimelineConfig configFor(const LSEENDModel& model, const DiarizerTimelineConfig& base) const;
    void install(std::shared_ptr<LSEENDModel> model, const DiarizerTimelineConfig& base);
    // Steps shared by both whole-recording runs: a fresh session and a timeline reset.
    void startWholeRecording(std::optional<bool> keepingEnrolledSpeakers);
    // Clears the provider, the warm-up count and the finalized flag; the caller resets the timeline.
    void restartSession() noexcept;

    std::shared_ptr<LSEENDModel> model_;
    std::shared_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    // The provider's input of a chunk whose prediction failed, run again before any new chunk.
    LSEENDInput* retryChunk_ = nullptr;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace vocalith
