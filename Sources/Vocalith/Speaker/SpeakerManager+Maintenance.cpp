/*
 * Edits the speaker database held by SpeakerManager: setting and clearing the permanent flag,
 * merging and removing speakers, inserting or updating from outside data, moving single segments
 * between histories, and summarising all speakers. Calls that take a permanence flag skip
 * permanent speakers only when asked to. Bulk removals iterate a copy of the database, so erasing
 * from the live one does not disturb the loop. Failures are reported through the logger rather
 * than returned, except by reassignSegment.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "Vocalith/Speaker/SpeakerMath.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

namespace vocalith {

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    found->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    found->second.isPermanent = false;
}

void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    // The same id on both sides, a missing id on either side, or a permanent source under
    // stopIfPermanent all leave the database unchanged without logging. The destination's own
    // permanence is not checked.
    if (sourceId == destinationId) return;
    const auto source = speakerDatabase_.find(sourceId);
    const auto destination = speakerDatabase_.find(destinationId);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    // Erased only after mergeWith has read the source's history and counts.
    speakerDatabase_.erase(source);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                              bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    // The ids are sorted and j starts after i, so each unordered pair is compared once, in a fixed
    // order.
    const auto ids = speakerIds();
    std::vector<MergeablePair> pairs;
    for (size_t i = 0; i < ids.size(); ++i) {
        for (size_t j = i + 1; j < ids.size(); ++j) {
            const auto first = speakerDatabase_.find(ids[i]);
            const auto second = speakerDatabase_.find(ids[j]);
            if (first == speakerDatabase_.end() || second == speakerDatabase_.end()) {
                const auto& missing = first == speakerDatabase_.end() ? ids[i] : ids[j];
                logger_.error("ID " + missing + " not found in speakerDatabase");
                continue;
            }
            const bool firstPermanent = first->second.isPermanent;
            const bool secondPermanent = second->second.isPermanent;
            if (excludeIfBothPermanent && firstPermanent && secondPermanent) {
                logger_.info("findMergeablePairs: Skipping " + ids[i] + " and " + ids[j] + " as both are permanent");
                continue;
            }
            const float distance =
                SpeakerUtilities::cosineDistance(first->second.currentEmbedding, second->second.currentEmbedding);
            // Written negated so that a NaN distance, which compares false, is skipped along with
            // distances at or above the limit.
            if (!(distance < limit)) continue;
            // The permanent one of the two is always the destination.
            if (secondPermanent && !firstPermanent) {
                pairs.push_back({ids[i], ids[j]});
            } else {
                // This branch also covers pairs where neither or both are permanent; ids[j], the
                // later id in sorted order, then comes first.
                pairs.push_back({ids[j], ids[i]});
            }
        }
    }
    return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    const auto found = speakerDatabase_.find(id);
    // With keepIfPermanent, a permanent speaker is refused before the existence check; a missing
    // id is only reported.
    if (keepIfPermanent && found != speakerDatabase_.end() && found->second.isPermanent) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (found == speakerDatabase_.end()) {
        logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    speakerDatabase_.erase(found);
    logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(TimePoint since, bool keepIfPermanent) {
    // The copy is iterated so that erasing by key from the live database cannot invalidate the
    // loop.
    const auto snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        // Speakers updated exactly at since are kept; only strictly earlier ones are removed.
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) continue;
        speakerDatabase_.erase(id);
        logger_.info("Removing speaker " + id + " due to inactivity");
    }
}

void SpeakerManager::removeSpeakersInactive(double forSeconds, bool keepIfPermanent) {
    using Clock = std::chrono::system_clock;
    // A NaN span names no instant, and no speaker is earlier than none.
    if (std::isnan(forSeconds)) return;
    // Instants beyond what the nanosecond clock holds (about ±292 years around 1970) become its ends.
    constexpr double kClockReach = 9.2e9;
    const double nowSeconds = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    // Example: a forSeconds of 3600 gives an instant one hour ago. An infinite forSeconds drives
    // sinceSeconds to minus infinity, which becomes the clock's minimum, so nothing is earlier and
    // nothing is removed. A large negative span becomes the maximum and removes every speaker that
    // is not protected.
    const double sinceSeconds = nowSeconds - forSeconds;
    Clock::time_point since;
    if (sinceSeconds < -kClockReach) {
        since = Clock::time_point::min();
    } else if (sinceSeconds > kClockReach) {
        since = Clock::time_point::max();
    } else {
        since = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sinceSeconds)));
    }
    removeSpeakersInactive(since, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
    const auto snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        // The predicate sees the snapshot's copy of each speaker.
        if (!predicate(speaker) || (keepIfPermanent && speaker.isPermanent)) continue;
        speakerDatabase_.erase(id);
        logger_.info("Removing speaker " + id + " based on predicate");
    }
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings,
                  speaker.updateCount, speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, int64_t updateCount,
                                   std::optional<TimePoint> createdAt, std::optional<TimePoint> updatedAt,
                                   bool isPermanent) {
    const auto now = std::chrono::system_clock::now();
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) {
        // The Speaker constructor normalises currentEmbedding; rawEmbeddings are then stored
        // exactly as given, with no cap.
        Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now), updatedAt.value_or(now),
                        isPermanent);
        speaker.updateCount = updateCount;
        speaker.rawEmbeddings = rawEmbeddings;
        speakerDatabase_.insert_or_assign(id, std::move(speaker));
        // The counters only ever rise here, so a numbered id never lowers them.
        if (const auto number = speakerIdNumber(id)) {
            highestSpeakerId_ = std::max(highestSpeakerId_, *number);
            nextSpeakerId_ = std::max(nextSpeakerId_, numberAfter(*number));
        }
        logger_.info("Inserted new speaker: " + id);
        return;
    }
    Speaker& speaker = found->second;
    // Normalised like an insert: every stored embedding is unit length, and distances assume it.
    speaker.currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    speaker.duration = duration;
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    // createdAt is left unchanged on update, and a missing updatedAt means now.
    speaker.updatedAt = updatedAt.value_or(now);
    if (name) speaker.name = *name;
    // Permanence can be raised here but never cleared; revokePermanence does that.
    if (isPermanent) speaker.isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
}

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
    const auto source = speakerDatabase_.find(from);
    const auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId + " not found in speaker " + from);
        return false;
    }
    // The segment already belongs where it is asked to go; moving it would copy it.
    if (from == to) return true;
    RawEmbedding moved = std::move(*entry);
    history.erase(entry);
    // Appended directly instead of through addRawEmbedding, so neither speaker's currentEmbedding
    // is recomputed here.
    destination->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId + " from " + from + " to " + to);
    return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
    // An empty database returns default-constructed stats and logs nothing, which also keeps the
    // division below from dividing by zero.
    if (speakerDatabase_.empty()) return {};
    GlobalSpeakerStats stats;
    stats.totalSpeakers = static_cast<int64_t>(speakerDatabase_.size());
    int64_t updates = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        stats.totalDuration += speaker.duration;
        // Saturates rather than overflowing on absurd decoded counts.
        if (__builtin_add_overflow(updates, speaker.updateCount, &updates)) {
            updates = speaker.updateCount > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        }
        if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
    }
    // The average update count per speaker, divided by 10. Example: 3 speakers with 45 updates
    // give 1.5, which is logged as 1.50 but stored capped at 1.0.
    const float rawConfidence = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
    char message[256];
    std::snprintf(message, sizeof message, "Global stats - Speakers: %lld, Duration: %.1fs, Avg confidence: %.2f, With history: %lld",
                  static_cast<long long>(stats.totalSpeakers), static_cast<double>(stats.totalDuration),
                  static_cast<double>(rawConfidence), static_cast<long long>(stats.speakersWithHistory));
    logger_.info(message);
    stats.averageConfidence = std::min(rawConfidence, 1.0f);
    return stats;
}

}  // namespace vocalith
