/*
 * Implements the stateless speaker helpers. Cosine distance and the embedding quality check feed
 * the assignment decision and the closest-speaker search. The creation, update, raw-history and
 * merge functions take copies of a speaker's state and return new values rather than changing
 * anything. Quality checks share one fixed floor of 0.1 on the L2 norm. Failures go to one lazily
 * built logger and come back as an empty optional or a failure variant.
 */
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Speaker/SpeakerMath.hpp"

namespace vocalith {
namespace {

constexpr float kSpeakerUtilitiesInfinity = std::numeric_limits<float>::infinity();
constexpr float kMinMagnitude = 0.1f;
// A very close match is assigned whatever the segment's length.
constexpr float kVeryHighConfidenceDistance = 0.2f;

// Built on first call; a function-local static is initialised once, even across threads.
const AppLogger& logger() {
    static const AppLogger shared("SpeakerUtilities");
    return shared;
}

// Takes the list by value and returns it changed. Only one entry leaves per call, so a list
// already above maxCapacity stays above it. A maxCapacity of zero or less still drops just the
// first entry of a non-empty list.
std::vector<RawEmbedding> withNewEntry(std::vector<RawEmbedding> list, RawEmbedding entry, int64_t maxCapacity,
                                       bool& shouldRecalculate) {
    // The caller's list is kept in its own order: a full one gives up its first entry.
    if (!list.empty() && static_cast<int64_t>(list.size()) >= maxCapacity) list.erase(list.begin());
    // Counted before the push, so a result of three or more entries asks for a recalculation and a
    // result of one or two does not.
    shouldRecalculate = list.size() > 1;
    list.push_back(std::move(entry));
    return list;
}

}  // namespace

// name is built from the member id, not from id_. The member id is declared before name, so it is
// already constructed, while id_ has been moved from by then. Reordering the members would break
// the default name.
SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id_, std::optional<std::string> name_,
                                                               float duration_, std::vector<float> embedding_,
                                                               TimePoint createdAt_, TimePoint updatedAt_)
    : id(std::move(id_)), name(name_ ? std::move(*name_) : "Speaker " + id), duration(duration_),
      embedding(std::move(embedding_)), createdAt(createdAt_), updatedAt(updatedAt_) {}

// Two unit vectors [1, 0] and [0.6, 0.8] give a dot product of 0.6 and a distance of 0.4; opposite
// vectors give 2.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
        return kSpeakerUtilitiesInfinity;
    }
    float dot = 0, energyA = 0, energyB = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        energyA += a[i] * a[i];
        energyB += b[i] * b[i];
    }
    // Written as "not above zero" so that a NaN energy, which comes from a NaN element, is refused
    // here too.
    if (!(energyA > 0) || !(energyB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return kSpeakerUtilitiesInfinity;
    }
    // Energies within 0.001 of one are taken as unit vectors, and the dot product is used as it
    // stands, which skips two square roots. The similarity can then sit slightly outside [-1, 1],
    // and the clamps below absorb that.
    const bool bothUnit = std::fabs(energyA - 1.0f) < 0.001f && std::fabs(energyB - 1.0f) < 0.001f;
    const float similarity = bothUnit ? dot : dot / (std::sqrt(energyA) * std::sqrt(energyB));
    // An infinite element makes the similarity NaN; such a vector matches nothing.
    if (!std::isfinite(similarity)) return kSpeakerUtilitiesInfinity;
    // Clamping keeps rounding from giving a distance above 2 or below 0.
    if (similarity <= -1.0f) return 2.0f;
    return 1.0f - std::min(similarity, 1.0f);
}

// Checks run in order: empty, then magnitude, then finiteness. A NaN element makes the magnitude
// NaN, which fails the magnitude test and is logged as low magnitude. An infinite element passes
// that test and is caught by the loop.
bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(embeddingEnergy(embedding));
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + shortestDecimal(magnitude));
        return false;
    }
    for (float value : embedding) {
        if (!std::isfinite(value)) {
            logger().error("Embedding contains NaN or Inf");
            return false;
        }
    }
    return true;
}

// Traced with the macOS preset (0.65, 0.45, 4, 1). Distance 0.1 always assigns and updates only
// from 4 s. Distance 0.3 for 5 s assigns and updates. Distance 0.5 for 2 s assigns without
// updating. Distance 0.6 for 0.5 s is refused as too short, and distance 0.7 as too far. A NaN
// distance fails every comparison and lands on "Distance too far".
SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    // Not clamped: a distance above 1 gives a negative confidence, and an infinite distance gives
    // negative infinity.
    const float confidence = 1.0f - distance;
    const bool longEnoughToUpdate = duration >= config.minSpeakerDuration;
    if (distance < kVeryHighConfidenceDistance) {
        return {true, longEnoughToUpdate, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, longEnoughToUpdate && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

// Strict less-than keeps the first of equal candidates. A candidate at infinite distance (wrong
// length or silent) is never chosen, so a list of only such candidates gives no speaker and
// infinity. The winner comes back as a copy.
SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(const std::vector<float>& embedding,
                                                                      const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = kSpeakerUtilitiesInfinity;
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = &candidate;
        }
    }
    if (best == nullptr) return {std::nullopt, kSpeakerUtilitiesInfinity};
    return {*best, bestDistance};
}

// The embedding is checked against the fixed 0.1 floor, not against anything in config. The stored
// embedding is the normalised input, and both timestamps share one reading of the clock.
SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(const std::string& id,
                                                                                  const std::optional<std::string>& name,
                                                                                  float duration,
                                                                                  const std::vector<float>& embedding,
                                                                                  const AssignmentConfig& config) {
    // Written as "not at least" so that a NaN duration is refused too.
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationFailure{"Duration " + shortestDecimal(duration) + " < minimum " +
                                      shortestDecimal(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, kMinMagnitude)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    const auto now = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

// A failure is logged and becomes an empty result; otherwise the speaker is built from the
// validated parameters, so it holds the normalised embedding.
std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                       float duration, const std::vector<float>& embedding,
                                                       const AssignmentConfig& config) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt, params.updatedAt, false);
}

// Only the new embedding goes through the quality check; current only has to be non-empty and of
// the same length. Both are normalised before blending, so alpha weighs directions, not
// magnitudes: alpha 0.9 keeps nine tenths of the old direction.
std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, kMinMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    return normalizedBlend(VDSPOperations::l2Normalize(current), VDSPOperations::l2Normalize(newEmbedding), alpha);
}

// The embedding is stored as given, not normalised; updateSpeakerWithSegment normalises it before
// calling here.
std::optional<SpeakerUtilities::RawEmbeddingAddition> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, const std::string& segmentId, const std::vector<float>& embedding,
    TimePoint timestamp, int64_t maxCapacity) {
    if (!validateEmbedding(embedding, kMinMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    RawEmbeddingAddition addition;
    addition.updated = withNewEntry(list, RawEmbedding(segmentId, embedding, timestamp), maxCapacity,
                                    addition.shouldRecalculate);
    return addition;
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                                           const std::string& segmentId) {
    // Starts from a copy. With no matching segment the copy comes back unchanged, with nothing
    // removed and no recalculation asked.
    RawEmbeddingRemoval removal{list, std::nullopt, false};
    for (auto it = removal.updated.begin(); it != removal.updated.end(); ++it) {
        if (it->segmentId != segmentId) continue;
        // Only the first entry with this id goes. The loop stops right after erase, which
        // invalidates the iterator, and a recalculation is asked only when entries remain.
        removal.removed = std::move(*it);
        removal.updated.erase(it);
        removal.shouldRecalculate = !removal.updated.empty();
        break;
    }
    return removal;
}

// A segment shorter than minSegmentDuration, NaN included, or one that fails the quality check
// gives none. The raw history is capped at 50, and the new entry carries the current time. When
// the main embedding can't be blended (empty or another length), the result still comes back with
// the history and duration updated and updatedMainEmbedding empty.
std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, const std::vector<float>& segmentEmbedding, float segmentDuration,
    const std::string& segmentId, float alpha, float minSegmentDuration) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, kMinMagnitude)) return std::nullopt;
    const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
    const auto addition = addRawEmbedding(currentRawEmbeddings, segmentId, normalized,
                                          std::chrono::system_clock::now(), 50);
    if (!addition) return std::nullopt;
    SpeakerUpdateResult result;
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
    result.updatedRawEmbeddings = addition->updated;
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = addition->shouldRecalculate;
    return result;
}

// Speaker 1's entries come first. Under capacity they stay in that order. Over it, a stable sort
// puts the newest first, with ties keeping speaker 1 ahead, and the tail is cut: 30 and 30 entries
// with capacity 50 keep the 50 newest, newest first. A negative capacity counts as zero, which
// empties the history and leaves no main embedding.
SpeakerUtilities::SpeakerMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                               float speaker1Duration,
                                                               const std::vector<RawEmbedding>& speaker2Raw,
                                                               float speaker2Duration, int64_t maxCapacity) {
    std::vector<RawEmbedding> combined = speaker1Raw;
    combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
    const auto capacity = static_cast<size_t>(std::max<int64_t>(maxCapacity, 0));
    if (combined.size() > capacity) {
        // Newest first, as the retained history is handed back.
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(capacity), combined.end());
    }
    SpeakerMerge merge;
    // Only entries as long as the first retained one enter the mean.
    merge.newMainEmbedding =
        normalizedMeanOfLeadingLength(combined, [](const RawEmbedding& e) -> const auto& { return e.embedding; });
    merge.mergedRaw = std::move(combined);
    merge.mergedDuration = speaker1Duration + speaker2Duration;
    return merge;
}

// Empty input, or an empty first embedding, gives none.
std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    return normalizedMeanOfLeadingLength(embeddings, [](const std::vector<float>& e) -> const auto& { return e; });
}

}  // namespace vocalith
