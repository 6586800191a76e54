#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Speaker/RawEmbedding.hpp"
#include "Vocalith/Speaker/Speaker.hpp"
#include "Vocalith/Speaker/SpeakerInitializationMode.hpp"

namespace vocalith {

// The in-memory database of known speakers that the online diarizer keeps while it runs. A value:
// copies are independent. No locking; the owner serialises its calls.
class SpeakerManager {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Predicate = std::function<bool(const Speaker&)>;

    // The only embedding length that assignment and loading accept.
    static constexpr int64_t embeddingSize = 256;

    struct SpeakerMatch {
        std::optional<std::string> id;
        float distance = 0;
    };
    struct MatchingSpeaker {
        std::string id;
        float distance = 0;
        bool operator==(const MatchingSpeaker&) const = default;
    };
    struct MergeablePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergeablePair&) const = default;
    };
    struct GlobalSpeakerStats {
        int64_t totalSpeakers = 0;
        float totalDuration = 0;
        float averageConfidence = 0;
        int64_t speakersWithHistory = 0;
    };

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration);

    // A segment closer than this to a speaker is attributed to it.
    float speakerThreshold;
    // An attributed segment closer than this also updates the speaker's embedding.
    float embeddingThreshold;
    // Least speech for opening a new speaker.
    float minSpeechDuration;
    // Kept for the diarizer; nothing here reads it.
    float minEmbeddingUpdateDuration;

    // Attributes the embedding to the nearest speaker or opens a new one; the speaker as stored, or none.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration, float confidence = 1.0f,
                                         std::optional<float> threshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    SpeakerMatch findSpeaker(const std::vector<float>& embedding, std::optional<float> threshold = std::nullopt) const;
    std::vector<MatchingSpeaker> findMatchingSpeakers(const std::vector<float>& embedding,
                                                      std::optional<float> threshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const Predicate& predicate) const;
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                 SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                 bool preserveIfPermanent = true);
    void reset(bool keepIfPermanent = false);

    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    int64_t speakerCount() const { return static_cast<int64_t>(speakerDatabase_.size()); }
    // Ids in code-point order ("10" before "2").
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::vector<Speaker> getSpeakerList() const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }

    // Maintenance.
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    // A permanent speaker is never proposed for merging into one that is not.
    std::vector<MergeablePair> findMergeablePairs(std::optional<float> threshold = std::nullopt,
                                                  bool excludeIfBothPermanent = true) const;
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    void removeSpeakersInactive(TimePoint since, bool keepIfPermanent = true);
    void removeSpeakersInactive(double forSeconds, bool keepIfPermanent = true);
    void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);
    void upsertSpeaker(const Speaker& speaker);
    void upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                       const std::vector<float>& currentEmbedding, float duration,
                       const std::vector<RawEmbedding>& rawEmbeddings = {}, int64_t updateCount = 1,
                       std::optional<TimePoint> createdAt = std::nullopt, std::optional<TimePoint> updatedAt = std::nullopt,
                       bool isPermanent = false);
    bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);
    GlobalSpeakerStats getGlobalSpeakerStats() const;

    // The number the next new speaker gets, unless a stored id already holds it.
    int64_t nextSpeakerId() const { return nextSpeakerId_; }
    int64_t highestSpeakerId() const { return highestSpeakerId_; }

private:
    SpeakerMatch findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    std::optional<int64_t> freeSpeakerNumber() const;

    AppLogger logger_;
    std::map<std::string, Speaker> speakerDatabase_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
};

}  // namespace vocalith
