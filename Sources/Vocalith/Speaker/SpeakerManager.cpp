/*
 * Matches incoming voice embeddings against the stored speakers and creates numbered speakers for
 * unmatched ones. assignSpeaker validates the embedding and normalises it. It then asks
 * findClosestSpeaker for the nearest stored speaker by cosine distance, and either updates that
 * speaker or creates a new one under the lowest free number from nextSpeakerId_. assignSpeaker,
 * initializeKnownSpeakers and reset keep nextSpeakerId_ and highestSpeakerId_ in step, while
 * freeSpeakerNumber steps past numbers already taken. Lookups return copies, so callers never hold
 * references into the database.
 */
#include "Vocalith/Speaker/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Speaker/SpeakerMath.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

namespace vocalith {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
// The weight kept by the old main embedding when a close segment is blended in.
constexpr float kUpdateAlpha = 0.9f;

}  // namespace

SpeakerManager::SpeakerManager(float speakerThreshold_, float embeddingThreshold_, float minSpeechDuration_,
                               float minEmbeddingUpdateDuration_)
    : speakerThreshold(speakerThreshold_), embeddingThreshold(embeddingThreshold_), minSpeechDuration(minSpeechDuration_),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration_), logger_("SpeakerManager") {}

SpeakerManager::SpeakerMatch SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    SpeakerMatch best{std::nullopt, kInfinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        // The comparison is strict, so on equal distances the speaker met first in the database's
        // iteration order wins, and NaN distances never win. An empty database yields no id and an
        // infinite distance.
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

std::optional<int64_t> SpeakerManager::freeSpeakerNumber() const {
    // Speakers loaded without resetting, or upserted, may already hold numbers at or above the counter;
    // a new speaker must never take one of them and replace or shadow it.
    std::unordered_set<int64_t> taken;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (const auto number = speakerIdNumber(id)) taken.insert(*number);
    }
    int64_t number = nextSpeakerId_;
    // At most one step per stored speaker.
    while (taken.count(number) != 0) {
        // Returns nothing rather than wrapping past the largest int64.
        if (number == std::numeric_limits<int64_t>::max()) return std::nullopt;
        ++number;
    }
    return number;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (static_cast<int64_t>(embedding.size()) != embeddingSize) {
        logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // A NaN or infinity would become a speaker that nothing ever matches again.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
        logger_.error("Embedding contains NaN or Inf");
        return std::nullopt;
    }
    // Added to a stored speaker, a NaN or infinite duration would stay in it for good.
    if (!std::isfinite(speechDuration)) {
        logger_.error("Invalid speech duration: " + shortestDecimal(speechDuration));
        return std::nullopt;
    }
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    const float limit = threshold.value_or(speakerThreshold);

    const auto closest = findClosestSpeaker(normalized);
    // Strict here, while findSpeaker uses <=. Example: at a threshold of 0.5, a distance of
    // exactly 0.5 does not match here but is found by findSpeaker.
    if (closest.id && closest.distance < limit) {
        updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
        // Returns a fresh copy taken after the update.
        return getSpeaker(*closest.id);
    }

    // Written negated, so a NaN minSpeechDuration rejects every new speaker; unmatched segments
    // shorter than the minimum are dropped without creating anything.
    if (!(minSpeechDuration <= speechDuration)) {
        logger_.debug("Audio segment too short (" + shortestDecimal(speechDuration) + "s) to create new speaker");
        return std::nullopt;
    }
    const auto number = freeSpeakerNumber();
    if (!number) {
        logger_.error("No speaker number left for a new speaker");
        return std::nullopt;
    }
    const std::string id = std::to_string(*number);
    // Both counters advance before the insert, so the next call starts its search after this
    // number.
    nextSpeakerId_ = numberAfter(*number);
    highestSpeakerId_ = std::max(highestSpeakerId_, *number);

    const auto now = std::chrono::system_clock::now();
    Speaker speaker(id, "Speaker " + id, normalized, speechDuration, now, now, false);
    // When addRawEmbedding accepts the entry, it recomputes the main embedding from this single
    // entry. When hasVoiceEnergy rejects it, the history stays empty and the constructor's
    // normalised embedding remains.
    speaker.addRawEmbedding(RawEmbedding(AtomicFile::randomUUID(), normalized, std::chrono::system_clock::now()));
    speakerDatabase_.insert_or_assign(id, speaker);
    logger_.info("Created new speaker " + id + " (distance to closest: " + shortestDecimal(closest.distance) + ")");
    // The returned value is a copy; later changes to the stored speaker do not reach it.
    return speaker;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    const auto found = speakerDatabase_.find(speakerId);
    if (found == speakerDatabase_.end()) {
        logger_.error("Speaker " + speakerId + " not found in database");
        return;
    }
    Speaker& speaker = found->second;
    // Two tiers: a close segment refines the voice, while a farther match only adds time. Example:
    // with embeddingThreshold at 0.3, a distance of 0.2 blends the embedding in, while 0.4 adds
    // just duration and updatedAt.
    if (distance < embeddingThreshold) {
        // When hasVoiceEnergy rejects the embedding, the segment's duration is not added either.
        if (!hasVoiceEnergy(embedding)) return;
        speaker.updateMainEmbedding(duration, embedding, AtomicFile::randomUUID(), kUpdateAlpha);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = std::chrono::system_clock::now();
    }
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> threshold) const {
    // The embedding is compared as given, without the normalisation that assignSpeaker applies.
    const auto closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= threshold.value_or(speakerThreshold)) return closest;
    return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::MatchingSpeaker> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                  std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<MatchingSpeaker> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= limit) matches.push_back({id, distance});
    }
    // Only finite distances pass the test above, so the ordering is strict-weak.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const MatchingSpeaker& a, const MatchingSpeaker& b) { return a.distance < b.distance; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        // Results follow the database's iteration order and are not sorted like speakerIds.
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    // With preserveIfPermanent, permanent speakers survive the reset, and an incoming speaker with
    // the id of a kept one is then skipped by the reset case below.
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    int64_t highest = 0;
    for (const auto& incoming : speakers) {
        // Only currentEmbedding's length is checked; incoming speakers are stored as given,
        // without normalisation or history capping.
        if (static_cast<int64_t>(incoming.currentEmbedding.size()) != embeddingSize) {
            logger_.warning("Skipping speaker " + incoming.id + " - invalid embedding size: " +
                            std::to_string(incoming.currentEmbedding.size()));
            continue;
        }
        const auto found = speakerDatabase_.find(incoming.id);
        if (found == speakerDatabase_.end()) {
            speakerDatabase_.insert_or_assign(incoming.id, incoming);
        } else {
            Speaker& existing = found->second;
            const bool protectedSpeaker = existing.isPermanent && preserveIfPermanent;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.warning("Speaker " + incoming.id + " is already initialized. Skipping new speaker.");
                    continue;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (protectedSpeaker) {
                        logger_.warning("Failed to overwrite Speaker " + incoming.id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + incoming.id + " is already initialized. Overwriting old speaker.");
                    existing = incoming;
                    break;
                case SpeakerInitializationMode::merge:
                    if (protectedSpeaker) {
                        logger_.warning("Failed to merge Speaker " + incoming.id + " into Speaker " + existing.id +
                                        " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.warning("Speaker " + incoming.id + " is already initialized. Merging with old speaker.");
                    // The incoming name replaces the existing one.
                    existing.mergeWith(incoming, incoming.name);
                    break;
            }
        }
        // Only speakers that are inserted, overwritten or merged count here. Skipped ones and
        // stored speakers left untouched do not, and freeSpeakerNumber steps past any stored
        // numbers above the counter.
        if (const auto number = speakerIdNumber(incoming.id); number && *number > highest) highest = *number;
        logger_.info("Initialized known speaker: " + incoming.id + " with " +
                     std::to_string(incoming.rawEmbeddings.size()) + " raw embeddings");
    }
    // Assigned rather than raised, so the counters can move down from where they were.
    highestSpeakerId_ = highest;
    nextSpeakerId_ = numberAfter(highest);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
                 " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
    } else {
        // Counters are recomputed from the surviving permanent speakers. Example: survivors "3"
        // and "12" give a highest of 12; ids without a number are ignored.
        std::erase_if(speakerDatabase_, [](const auto& item) { return !item.second.isPermanent; });
        int64_t highest = 0;
        for (const auto& [id, speaker] : speakerDatabase_) {
            if (const auto number = speakerIdNumber(id); number && *number > highest) highest = *number;
        }
        highestSpeakerId_ = highest;
        nextSpeakerId_ = numberAfter(highest);
    }
    logger_.info("Speaker database reset");
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    // std::string compares bytes as unsigned char, which is code-point order for UTF-8.
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    // Byte order, so "10" sorts before "2".
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (speaker.isPermanent) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    const auto found = speakerDatabase_.find(id);
    if (found == speakerDatabase_.end()) return std::nullopt;
    // A copy, so changing it does not alter the database.
    return found->second;
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> speakers;
    speakers.reserve(speakerDatabase_.size());
    // Copies, in the database's iteration order.
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(speaker);
    return speakers;
}

}  // namespace vocalith
