/*
 * Keeps one voice's main embedding in step with its bounded history of per-segment embeddings.
 * Adding or removing a history entry recomputes the main embedding as the normalised mean of the
 * history, and updateMainEmbedding then blends the new segment in on top. mergeWith combines two
 * histories and keeps the newest entries up to the cap.
 */
#include "Vocalith/Speaker/Speaker.hpp"

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Speaker/SendableSpeaker.hpp"
#include "Vocalith/Speaker/SpeakerMath.hpp"

namespace vocalith {

Speaker::Speaker(std::optional<std::string> id_, std::optional<std::string> name_,
                 const std::vector<float>& currentEmbedding_, float duration_, std::optional<TimePoint> createdAt_,
                 std::optional<TimePoint> updatedAt_, bool isPermanent_)
    : id(id_ ? std::move(*id_) : AtomicFile::randomUUID()),
      name(name_ ? std::move(*name_) : id),
      currentEmbedding(VDSPOperations::l2Normalize(currentEmbedding_)),
      duration(duration_),
      isPermanent(isPermanent_) {
    const auto now = std::chrono::system_clock::now();
    createdAt = createdAt_.value_or(now);
    updatedAt = updatedAt_.value_or(now);
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const std::string& segmentId, float alpha) {
    if (!hasVoiceEnergy(embedding)) return;
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()));
    // The sizes are compared so a blend never mixes vectors of different lengths; duration and
    // count still grow when it is skipped. addRawEmbedding above may already have replaced
    // currentEmbedding with the history's mean, in which case the blend starts from that mean.
    if (currentEmbedding.size() == normalized.size()) currentEmbedding = normalizedBlend(currentEmbedding, normalized, alpha);
    duration += segmentDuration;
    updatedAt = std::chrono::system_clock::now();
    updateCount += 1;
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
    if (!hasVoiceEnergy(entry.embedding)) return;
    // A merged or decoded history need not be in time order, so the entry dropped is the oldest by
    // timestamp rather than whatever sits at the front; a decoded one may also be far over the cap.
    if (rawEmbeddings.size() >= maxRawEmbeddings) {
        // Example: at 50 entries one is removed before the push, leaving 50 afterwards; a decoded
        // history of 80 loses 31.
        RawEmbedding::removeOldest(rawEmbeddings, rawEmbeddings.size() - maxRawEmbeddings + 1);
    }
    rawEmbeddings.push_back(entry);
    recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
    auto mean = normalizedMeanOfLeadingLength(rawEmbeddings, [](const RawEmbedding& e) -> const auto& { return e.embedding; });
    // When no mean is produced, currentEmbedding and updatedAt stay as they were.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = std::chrono::system_clock::now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
    // Only the first entry with the id is removed, and the main embedding is recomputed only when
    // one was found.
    for (auto it = rawEmbeddings.begin(); it != rawEmbeddings.end(); ++it) {
        if (it->segmentId != segmentId) continue;
        RawEmbedding removed = std::move(*it);
        rawEmbeddings.erase(it);
        recalculateMainEmbedding();
        return removed;
    }
    return std::nullopt;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    // This speaker's entries come first, so among equal timestamps retainNewest keeps them ahead
    // of the other's. createdAt and isPermanent are left as they were.
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    RawEmbedding::retainNewest(combined, maxRawEmbeddings);
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = std::chrono::system_clock::now();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

}  // namespace vocalith
