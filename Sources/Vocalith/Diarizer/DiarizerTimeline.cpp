/*
 * DiarizerTimeline holds finalized and tentative frame-major predictions (numSpeakers values per
 * frame), a cursor counting finalized frames, one SegmentScratch per slot, and a map from slot to
 * speaker. Each public method takes lock_ and then calls an ...Unlocked helper, and the helpers
 * call each other without locking again. Adding a chunk follows a fixed order: append and trim the
 * finalized predictions, replace the tentative ones, clear the speakers' tentative segments, run
 * the finalized segment pass, advance the cursor, then run the tentative pass. Snapshots copy all
 * of this state for rollback, and the upsert and remove methods bind or unbind speakers to slots.
 */
#include "Vocalith/Diarizer/DiarizerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Vocalith/Diarizer/SaturatingFrames.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"

namespace vocalith {
namespace {

std::size_t slotCount(const DiarizerTimelineConfig& config) {
    // A zero or negative speaker count yields no slots.
    return static_cast<std::size_t>(config.numSpeakers > 0 ? config.numSpeakers : 0);
}

// Probability lookups outside the stored range answer NaN, so a missing value cannot be mistaken
// for a real 0.
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();

// A cursor counts frames; one restored from a tampered snapshot starts at 0 rather than below it.
std::int64_t restoredCursor(std::int64_t frames) { return frames > 0 ? frames : 0; }

}  // namespace

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(std::move(config)), scratches_(slotCount(config_)) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : config_(std::move(config)), finalizedPredictions_(snapshot.finalizedPredictions),
      tentativePredictions_(snapshot.tentativePredictions), finalizedCursorFrame_(restoredCursor(snapshot.numFinalizedFrames)),
      scratches_(snapshot.scratches) {
    // A snapshot may carry a different number of scratches than the config has slots; the list is
    // padded with empty ones or cut to fit.
    scratches_.resize(slotCount(config_));
    // Without segment storage, the snapshot's speakers are dropped.
    if (!config_.storeSegments) return;
    // Each speaker is rebuilt from its snapshot and so receives a fresh id.
    for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& configured)
    : DiarizerTimeline(configured.snapshot, configured.config) {}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // rebuildUnlocked expects lock_ to be held.
    std::lock_guard guard(lock_);
    rebuildUnlocked(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

std::int64_t DiarizerTimeline::framesIn(std::size_t count) const {
    // Example: 10 values with 4 speakers give 2 frames; the remaining 2 values are not counted.
    return config_.numSpeakers > 0 ? static_cast<std::int64_t>(count) / config_.numSpeakers : 0;
}

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    std::lock_guard guard(lock_);
    return finalizedPredictions_;
}
std::vector<float> DiarizerTimeline::tentativePredictions() const {
    std::lock_guard guard(lock_);
    return tentativePredictions_;
}
std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    std::lock_guard guard(lock_);
    return finalizedCursorFrame_;
}
std::int64_t DiarizerTimeline::numTentativeFrames() const {
    std::lock_guard guard(lock_);
    return framesIn(tentativePredictions_.size());
}
std::int64_t DiarizerTimeline::numFrames() const {
    std::lock_guard guard(lock_);
    return framePlus(finalizedCursorFrame_, framesIn(tentativePredictions_.size()));
}
DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    std::lock_guard guard(lock_);
    return speakers_;
}
bool DiarizerTimeline::hasSegments() const {
    std::lock_guard guard(lock_);
    for (const auto& entry : speakers_) {
        if (entry.second->hasSegments()) return true;
    }
    return false;
}
float DiarizerTimeline::finalizedDuration() const {
    std::lock_guard guard(lock_);
    // Counts every finalized frame, including those trimmed away from the stored predictions.
    return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_);
}
float DiarizerTimeline::tentativeDuration() const {
    std::lock_guard guard(lock_);
    return config_.frameDurationSeconds * static_cast<float>(framesIn(tentativePredictions_.size()));
}
float DiarizerTimeline::duration() const {
    std::lock_guard guard(lock_);
    return config_.frameDurationSeconds *
           static_cast<float>(framePlus(finalizedCursorFrame_, framesIn(tentativePredictions_.size())));
}

void DiarizerTimeline::verifyPredictionCounts(std::size_t finalized, std::size_t tentative) const {
    const auto aligned = [&](std::size_t count) {
        // With no slots, only an empty list counts as aligned.
        if (config_.numSpeakers <= 0) return count == 0;
        return count % static_cast<std::size_t>(config_.numSpeakers) == 0;
    };
    if (!aligned(finalized)) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized),
                                                                    config_.numSpeakers);
    }
    if (!aligned(tentative)) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative),
                                                                    config_.numSpeakers);
    }
}

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(const std::vector<float>& finalizedPredictions,
                                                        const std::vector<float>& tentativePredictions) {
    std::lock_guard guard(lock_);
    // The chunk starts at the cursor, and both frame counts come from the vector sizes.
    DiarizerChunkResult chunk(finalizedCursorFrame_, finalizedPredictions, framesIn(finalizedPredictions.size()),
                              tentativePredictions, framesIn(tentativePredictions.size()));
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    std::lock_guard guard(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    verifyPredictionCounts(chunk.finalizedPredictions.size(), chunk.tentativePredictions.size());
    // A cap of 0 stores no finalized predictions at all; no cap stores them all.
    if (config_.maxStoredFrames != std::optional<std::int64_t>(0)) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    // The previous look-ahead is replaced wholesale, because this chunk revises it.
    tentativePredictions_ = chunk.tentativePredictions;
    // The tentative pass below re-emits every tentative segment from the scratch copies, so the
    // old ones must go first.
    for (auto& entry : speakers_) entry.second->clearTentative(true);

    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    // Runs while the cursor still marks the start of this chunk's finalized frames.
    updateSegments(chunk.finalizedPredictions, true, false, finalized, tentative);
    // The chunk's own count moves the cursor; a negative one would move it back over finalized frames.
    finalizedCursorFrame_ = framePlus(finalizedCursorFrame_, std::max<std::int64_t>(0, chunk.finalizedFrameCount));
    // Runs after the cursor moves, so the tentative frames are numbered from the end of the
    // finalized ones.
    updateSegments(chunk.tentativePredictions, false, true, finalized, tentative);
    return DiarizerTimelineUpdate{std::move(finalized), std::move(tentative), chunk};
}

void DiarizerTimeline::finalize() {
    std::lock_guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    // Tentative predictions become finalized, and each speaker moves its tentative segments into
    // its finalized list. The scratch is left untouched.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    finalizedCursorFrame_ = framePlus(finalizedCursorFrame_, framesIn(tentativePredictions_.size()));
    tentativePredictions_.clear();
    for (auto& entry : speakers_) entry.second->finalize();
    trimPredictions();
}

void DiarizerTimeline::clearPredictionsAndScratches() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // Every slot starts again with an empty scratch.
    scratches_.assign(slotCount(config_), SegmentScratch{});
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    clearPredictionsAndScratches();
    if (keepingSpeakers) {
        // Keeps each speaker object with its id and name, and clears its segments.
        for (auto& entry : speakers_) entry.second->reset();
    } else {
        speakers_.clear();
    }
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    std::lock_guard guard(lock_);
    clearPredictionsAndScratches();
    // Speakers that fail the predicate are erased from the map; those that pass are kept and have
    // their segments reset.
    for (auto it = speakers_.begin(); it != speakers_.end();) {
        if (predicate(*it->second)) {
            it->second->reset();
            ++it;
        } else {
            it = speakers_.erase(it);
        }
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalizedPredictions,
                                                 const std::vector<float>& tentativePredictions,
                                                 bool keepingSpeakers, bool isComplete) {
    std::lock_guard guard(lock_);
    return rebuildUnlocked(finalizedPredictions, tentativePredictions, keepingSpeakers, isComplete);
}

DiarizerTimelineUpdate DiarizerTimeline::rebuildUnlocked(const std::vector<float>& finalizedPredictions,
                                                         const std::vector<float>& tentativePredictions,
                                                         bool keepingSpeakers, bool isComplete) {
    // Checked before the reset, so misaligned input throws with the timeline unchanged.
    verifyPredictionCounts(finalizedPredictions.size(), tentativePredictions.size());
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;
    std::vector<DiarizerSegment> finalized;
    std::vector<DiarizerSegment> tentative;
    updateSegments(finalizedPredictions, true, false, finalized, tentative);
    // The reset put the cursor at 0, so the rebuilt timeline numbers its frames from 0.
    finalizedCursorFrame_ = framesIn(finalizedPredictions.size());
    updateSegments(tentativePredictions, false, true, finalized, tentative);
    // A complete rebuild turns the tentative part into finalized frames, and finalizeUnlocked
    // trims as well.
    if (isComplete) {
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    // Reports the input in full from frame 0, even when trimming has dropped part of it from
    // storage.
    DiarizerChunkResult chunk(0, finalizedPredictions, framesIn(finalizedPredictions.size()), tentativePredictions,
                              framesIn(tentativePredictions.size()));
    return DiarizerTimelineUpdate{std::move(finalized), std::move(tentative), std::move(chunk)};
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // A negative cap is treated as 0.
    const auto frames = static_cast<std::size_t>(*config_.maxStoredFrames > 0 ? *config_.maxStoredFrames : 0);
    const std::size_t slots = slotCount(config_);
    // Compared in frames, so a large cap cannot wrap its product with the slot count.
    if (slots > 0 && frames > finalizedPredictions_.size() / slots) return;
    const std::size_t limit = frames * slots;
    if (finalizedPredictions_.size() > limit) {
        // Drops the oldest values from the front. probability() finds the first stored frame by
        // subtracting the stored frame count from the cursor.
        finalizedPredictions_.erase(finalizedPredictions_.begin(),
                                    finalizedPredictions_.end() - static_cast<std::ptrdiff_t>(limit));
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    std::lock_guard guard(lock_);
    Snapshot snapshot;
    // Each speaker's snapshot is stored under its slot.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    std::lock_guard guard(lock_);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = restoredCursor(snapshot.numFinalizedFrames);
    scratches_ = snapshot.scratches;
    // The scratch list is fitted to the current slot count, as in the snapshot constructor.
    scratches_.resize(slotCount(config_));
    // Only speakers present both now and in the snapshot are rolled back, in place and keeping
    // their object and id. Snapshot speakers missing from the map are not recreated.
    for (const auto& [slot, saved] : snapshot.speakers) {
        const auto current = speakers_.find(slot);
        if (current != speakers_.end()) current->second->rollback(saved, keepingSpeakers);
    }
    if (!keepingSpeakers) {
        // Without keepingSpeakers, speakers added since the snapshot are removed.
        std::erase_if(speakers_, [&](const auto& entry) { return !snapshot.speakers.contains(entry.first); });
    }
}

std::optional<std::int64_t> DiarizerTimeline::chooseSlot(std::optional<std::int64_t> atIndex) const {
    // An explicit index is used only when inRange accepts it. Otherwise the first slot with no
    // speaker is chosen, and none when every slot is taken.
    if (atIndex) return inRange(*atIndex) ? atIndex : std::nullopt;
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.contains(slot)) return slot;
    }
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> name,
                                                                 std::optional<std::int64_t> atIndex) {
    std::lock_guard guard(lock_);
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    // A speaker already on the slot is renamed in place rather than replaced.
    if (const auto existing = speakers_.find(*slot); existing != speakers_.end()) {
        existing->second->rename(std::move(name));
        return existing->second;
    }
    auto speaker = std::make_shared<DiarizerSpeaker>(AtomicFile::randomUUID(), *slot, std::move(name));
    speakers_[*slot] = speaker;
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(const std::shared_ptr<DiarizerSpeaker>& speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!speaker) return nullptr;
    const auto slot = chooseSlot(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    // When the slot is mid-run and another speaker held it, the old speaker's last segment is
    // moved if it starts at or after the run's start. For example, with a run from frame 120, a
    // segment starting at 120 moves and one starting at 80 stays.
    if (transferCurrentSegment) {
        const auto previous = speakers_.find(*slot);
        if (scratch.speaking && previous != speakers_.end() && previous->second != speaker) {
            const std::int64_t runStart = scratch.startFrame;
            auto moved = previous->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(*moved);
        }
    } else {
        // Without a transfer, the slot's open run and pending segment are forgotten, and
        // segmentation starts afresh there.
        scratch = SegmentScratch{};
    }
    // The previous speaker leaves the map, losing at most the segment moved above.
    speakers_[*slot] = speaker;
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    std::lock_guard guard(lock_);
    if (!inRange(atIndex)) return nullptr;
    // The scratch is cleared even when no speaker is bound to the slot.
    if (clearCurrentSegment) scratches_[static_cast<std::size_t>(atIndex)] = SegmentScratch{};
    const auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    auto speaker = found->second;
    speakers_.erase(found);
    return speaker;
}

// Bounds are checked in frames before any product is formed, so no frame value can overflow an index.
float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers) return notANumber;
    // Example: with the cursor at 500 and 200 stored frames, only frames 300 to 499 answer.
    const std::int64_t firstStored = finalizedCursorFrame_ - framesIn(finalizedPredictions_.size());
    if (frame < firstStored || frame >= finalizedCursorFrame_) return notANumber;
    return finalizedPredictions_[static_cast<std::size_t>((frame - firstStored) * config_.numSpeakers + speaker)];
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    std::lock_guard guard(lock_);
    if (speaker < 0 || speaker >= config_.numSpeakers) return notANumber;
    // Tentative frames run from the cursor for as many frames as are stored. Comparing the offset
    // avoids forming cursor plus count.
    if (frame < finalizedCursorFrame_ || frame - finalizedCursorFrame_ >= framesIn(tentativePredictions_.size())) {
        return notANumber;
    }
    return tentativePredictions_[static_cast<std::size_t>((frame - finalizedCursorFrame_) * config_.numSpeakers + speaker)];
}

}  // namespace vocalith
