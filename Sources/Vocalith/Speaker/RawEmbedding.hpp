#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vocalith {

// One segment's embedding in a speaker's history.
struct RawEmbedding {
    using TimePoint = std::chrono::system_clock::time_point;

    // Stores the embedding L2-normalised.
    RawEmbedding(std::string segmentId, const std::vector<float>& embedding, TimePoint timestamp);
    // Stores the embedding exactly as given (decoded histories are kept as read).
    static RawEmbedding exactly(std::string segmentId, std::vector<float> embedding, TimePoint timestamp);

    std::string segmentId;  // UUID text
    std::vector<float> embedding;
    TimePoint timestamp;

    // Keeps the `capacity` newest entries, oldest first, so that eviction from the front keeps
    // dropping the oldest; entries with equal timestamps keep their relative order.
    static void retainNewest(std::vector<RawEmbedding>& history, size_t capacity);
    // Removes the `count` entries with the earliest timestamps (the first of equals), keeping the order
    // of the rest, in one pass however long the list.
    static void removeOldest(std::vector<RawEmbedding>& history, size_t count);

private:
    RawEmbedding() = default;
};

// Dates are written as seconds since 2001-01-01T00:00:00Z, the default date form of the desktop
// application's encoder, so profiles it saved read back here.
double encodeDate(RawEmbedding::TimePoint date);
// Throws nlohmann::ordered_json::type_error for a non-finite or out-of-range value.
RawEmbedding::TimePoint decodeDate(const nlohmann::ordered_json& json, const char* key);

// Keys "segmentId", "embedding", "timestamp" in this order; decoding throws nlohmann's errors.
nlohmann::ordered_json encodeRawEmbedding(const RawEmbedding& value);
RawEmbedding decodeRawEmbedding(const nlohmann::ordered_json& json);

}  // namespace vocalith
