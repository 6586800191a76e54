/*
 * Declares the stateless speaker helpers and the value types they return. AssignmentConfig holds
 * the distance and duration limits that shouldAssignSpeaker and speaker creation read, with
 * platform presets. The other structs carry results back to the caller, who applies them to its
 * own speaker state. An empty optional marks a refused input, and creation gives either its
 * parameters or the reason for refusal.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Vocalith/Speaker/RawEmbedding.hpp"
#include "Vocalith/Speaker/Speaker.hpp"

namespace vocalith {

// Stateless building blocks on embeddings and speaker histories. Every speaker comparison of the
// library measures distance with cosineDistance.
struct SpeakerUtilities {
    using TimePoint = std::chrono::system_clock::time_point;

    // Limits for shouldAssignSpeaker and speaker creation; the defaults equal the macOS preset.
    struct AssignmentConfig {
        // Exclusive upper bound for attributing a segment beyond the very-close band below 0.2.
        float maxDistanceForAssignment = 0.65f;
        // Inclusive bound for also updating the speaker's embedding in the middle band.
        float maxDistanceForUpdate = 0.45f;
        // Least duration for creating a speaker and for any update, a very close match included.
        float minSpeakerDuration = 4.0f;
        // Least segment duration for attribution in the middle band; a match closer than 0.2
        // ignores it.
        float minSegmentDuration = 1.0f;

        // The presets differ only in the assignment bound, 0.65 against 0.55; current always gives
        // the macOS one.
        static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig current() { return macOS(); }
    };

    // confidence is 1 − distance, and reason names the band that decided.
    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;
        std::string reason;
    };

    // The accepted inputs of a creation, with the embedding already normalised and both timestamps
    // equal.
    struct SpeakerCreationParams {
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                              TimePoint createdAt, TimePoint updatedAt);
        std::string id;
        std::string name;  // "Speaker <id>" when none was given
        float duration = 0;
        std::vector<float> embedding;
        TimePoint createdAt;
        TimePoint updatedAt;
    };

    // reason names the failed check, with both numbers when the duration is too short.
    struct SpeakerCreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

    // updatedMainEmbedding is empty when the blend was refused, while the history and duration are
    // still updated.
    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    // shouldRecalculate is true when the returned list holds three or more entries.
    struct RawEmbeddingAddition {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    // removed is empty and shouldRecalculate is false when no entry had the segment id.
    struct RawEmbeddingRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    // newMainEmbedding is empty when the retained history is empty.
    struct SpeakerMerge {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // Holds no speaker and an infinite distance when no candidate had a finite distance.
    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance = 0;
    };

    // In [0, 2]; positive infinity for empty, mismatched or silent input.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    // True only for a non-empty, all-finite embedding whose L2 norm is strictly above
    // minMagnitude.
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                  const AssignmentConfig& config = AssignmentConfig::current());
    static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
    // Either the creation parameters or the reason for refusal; nothing is stored.
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                         float duration, const std::vector<float>& embedding,
                                                         const AssignmentConfig& config = AssignmentConfig::current());
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config = AssignmentConfig::current());
    // alpha weighs current: the result is the normalised alpha·current + (1 − alpha)·new, or none
    // for mismatched or poor input.
    static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                             const std::vector<float>& newEmbedding, float alpha);
    // A full list drops its oldest entries by timestamp, down to room for the new one.
    static std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                               const std::string& segmentId,
                                                               const std::vector<float>& embedding, TimePoint timestamp,
                                                               int64_t maxCapacity = 50);
    // Removes only the first entry with segmentId.
    static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const std::string& segmentId);
    // Adds the normalised segment to the history and blends it into the main embedding, returning
    // new values; none when the segment is too short or poor.
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
        float currentDuration, const std::vector<float>& segmentEmbedding, float segmentDuration,
        const std::string& segmentId, float alpha = 0.9f, float minSegmentDuration = 1.0f);
    // Keeps the maxCapacity newest entries, oldest first.
    static SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                      const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                      int64_t maxCapacity = 50);
    // Normalised mean of the embeddings as long as the first; none for empty input.
    static std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace vocalith
