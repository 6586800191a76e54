#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/DiarizerChunkResult.hpp"
#include "Vocalith/Diarizer/DiarizerSegment.hpp"
#include "Vocalith/Diarizer/DiarizerSpeaker.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineConfig.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineError.hpp"
#include "Vocalith/Diarizer/DiarizerTimelineUpdate.hpp"

namespace vocalith {

// Who spoke when, filled chunk by chunk with frame-major speaker probabilities. Finalized frames advance a
// cursor for good; the tentative frames of the latest chunk are replaced by the next one. All public
// operations take the timeline's lock, then (when needed) a speaker's lock, never the other way round.
class DiarizerTimeline {
public:
    // Per-slot segment-building state carried from one finalized batch into the next.
    struct SegmentScratch {
        static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
        bool speaking = false;
        bool hasSegment = false;
        std::int64_t startFrame = none;
        std::int64_t endFrame = none;
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = none;
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;
    };

    class Snapshot {
    public:
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers;
        std::vector<float> finalizedPredictions;
        std::vector<float> tentativePredictions;
        std::int64_t numFinalizedFrames = 0;

    private:
        friend class DiarizerTimeline;
        std::vector<SegmentScratch> scratches;
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    // Speakers (with fresh ids) only when the configuration stores segments.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& configured);
    // A whole timeline built in one go; throws DiarizerTimelineError on a misaligned count.
    DiarizerTimeline(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config, bool isComplete);
    virtual ~DiarizerTimeline() = default;
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    virtual std::vector<float> finalizedPredictions() const;
    virtual std::vector<float> tentativePredictions() const;
    virtual std::int64_t numFinalizedFrames() const;
    virtual std::int64_t numTentativeFrames() const;
    virtual std::int64_t numFrames() const;
    virtual SpeakerMap speakers() const;
    virtual bool hasSegments() const;
    virtual float finalizedDuration() const;
    virtual float tentativeDuration() const;
    virtual float duration() const;

    virtual DiarizerTimelineUpdate addPredictions(const std::vector<float>& finalizedPredictions,
                                                  const std::vector<float>& tentativePredictions);
    // Segments count from the cursor; the chunk's own startFrame is not consulted.
    virtual DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    // Tentative frames and segments become finalized (the segments keep their flag).
    virtual void finalize();
    virtual void reset(bool keepingSpeakers);
    // The predicate runs under the timeline's lock and must not call the timeline.
    virtual void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    virtual DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                           const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    virtual void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    virtual Snapshot takeSnapshot() const;

    // Renames the slot's speaker or puts a new one there; without a slot, the lowest free one. Absent for
    // a slot out of range or when every slot is taken.
    virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> name,
                                                           std::optional<std::int64_t> atIndex);
    // Puts the given speaker in the slot; with transferCurrentSegment, the run in progress continues for it.
    virtual std::shared_ptr<DiarizerSpeaker> upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                           std::optional<std::int64_t> atIndex,
                                                           bool transferCurrentSegment);
    virtual std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    // NaN outside the stored frames or slots.
    virtual float probability(std::int64_t speaker, std::int64_t frame) const;
    virtual float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

protected:
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    void finalizeUnlocked();
    void resetUnlocked(bool keepingSpeakers);
    DiarizerTimelineUpdate rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                           const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                           bool isComplete);
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& emittingFinalizedTo,
                        std::vector<DiarizerSegment>& emittingTentativeTo);
    void trimPredictions();
    void verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const;

private:
    std::int64_t framesIn(std::size_t count) const;
    void clearPredictionsAndScratches();
    void emit(std::int64_t slot, std::int64_t startFrame, std::int64_t endFrame, bool finalized, float activity,
              std::vector<DiarizerSegment>& output);
    std::optional<std::int64_t> chooseSlot(std::optional<std::int64_t> atIndex) const;
    bool inRange(std::int64_t slot) const { return slot >= 0 && slot < config_.numSpeakers; }

    mutable std::mutex lock_;
    DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace vocalith
