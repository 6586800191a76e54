/*
 * Builds and serialises single history entries of a speaker, and trims whole histories by
 * timestamp. The public constructor stores a unit-length copy of the embedding, while exactly
 * keeps decoded vectors untouched, so a round trip through JSON changes nothing. retainNewest and
 * removeOldest choose which entries to drop by timestamp alone, never by position; retainNewest
 * reorders the survivors oldest first, while removeOldest leaves them in place. Dates go to JSON
 * as double seconds from the 2001 reference instant and are range-checked when read back.
 */
#include "Vocalith/Speaker/RawEmbedding.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Vocalith/Diarizer/Core/StrictJson.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace vocalith {
namespace {

// Seconds from the Unix epoch to 2001-01-01T00:00:00Z.
constexpr double kReferenceDateOffset = 978307200.0;
// Seconds from the Unix epoch that the nanosecond clock holds with room to spare (it reaches ±292 years).
constexpr double kLargestUnixSeconds = 9.0e9;

}  // namespace

RawEmbedding::RawEmbedding(std::string segmentId_, const std::vector<float>& embedding_, TimePoint timestamp_)
    : segmentId(std::move(segmentId_)), embedding(VDSPOperations::l2Normalize(embedding_)), timestamp(timestamp_) {}

// Builds through the private default constructor, so no normalisation runs; decodeRawEmbedding
// relies on this.
RawEmbedding RawEmbedding::exactly(std::string segmentId, std::vector<float> embedding, TimePoint timestamp) {
    RawEmbedding entry;
    entry.segmentId = std::move(segmentId);
    entry.embedding = std::move(embedding);
    entry.timestamp = timestamp;
    return entry;
}

void RawEmbedding::retainNewest(std::vector<RawEmbedding>& history, size_t capacity) {
    if (history.size() <= capacity) return;
    // Sorting happens only when trimming is needed, so a history at or under capacity keeps its
    // order. Example: 70 entries with capacity 50 are sorted oldest first, then the first 20 are
    // erased.
    std::stable_sort(history.begin(), history.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp < b.timestamp; });
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(history.size() - capacity));
}

void RawEmbedding::removeOldest(std::vector<RawEmbedding>& history, size_t count) {
    if (count == 0) return;
    if (count >= history.size()) {
        history.clear();
        return;
    }
    std::vector<size_t> order(history.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // The index tie-break makes the order strict and total, so among equal timestamps the lower
    // positions go first. Example: timestamps [5, 3, 3, 9] with count 2 evict indices 1 and 2,
    // leaving [5, 9].
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(),
                     [&](size_t a, size_t b) {
                         if (history[a].timestamp != history[b].timestamp) return history[a].timestamp < history[b].timestamp;
                         return a < b;
                     });
    std::vector<char> evicted(history.size(), 0);
    for (size_t i = 0; i < count; ++i) evicted[order[i]] = 1;
    size_t kept = 0;
    // Compacts the survivors forward in place, which keeps their relative order.
    for (size_t i = 0; i < history.size(); ++i) {
        if (evicted[i]) continue;
        if (kept != i) history[kept] = std::move(history[i]);
        ++kept;
    }
    history.erase(history.begin() + static_cast<std::ptrdiff_t>(kept), history.end());
}

double encodeDate(RawEmbedding::TimePoint date) {
    // Converted to double seconds, so precision finer than about a microsecond near the present
    // may round away.
    const auto sinceEpoch = std::chrono::duration<double>(date.time_since_epoch()).count();
    return sinceEpoch - kReferenceDateOffset;
}

RawEmbedding::TimePoint decodeDate(const nlohmann::ordered_json& json, const char* key) {
    const double seconds = strict_json::requireNumber(json, key);
    // The bound applies after the shift to the clock's epoch: 9e9 s after 2001 already overflows it.
    const double unixSeconds = seconds + kReferenceDateOffset;
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > kLargestUnixSeconds) {
        throw nlohmann::ordered_json::type_error::create(302, std::string(key) + " is not a usable date", &json);
    }
    const auto sinceEpoch = std::chrono::duration<double>(unixSeconds);
    // duration_cast truncates the fractional nanoseconds toward zero. Example: a stored 0 decodes
    // to the 2001 reference instant itself.
    return RawEmbedding::TimePoint(std::chrono::duration_cast<RawEmbedding::TimePoint::duration>(sinceEpoch));
}

nlohmann::ordered_json encodeRawEmbedding(const RawEmbedding& value) {
    return nlohmann::ordered_json{
        {"segmentId", value.segmentId},
        {"embedding", value.embedding},
        {"timestamp", encodeDate(value.timestamp)},
    };
}

RawEmbedding decodeRawEmbedding(const nlohmann::ordered_json& json) {
    auto segmentId = strict_json::requireString(json, "segmentId");
    // Keys are read in this order, so the first missing or mistyped one is the one reported.
    auto embedding = strict_json::requireNumbers<float>(json, "embedding");
    const auto timestamp = decodeDate(json, "timestamp");
    return RawEmbedding::exactly(std::move(segmentId), std::move(embedding), timestamp);
}

}  // namespace vocalith
