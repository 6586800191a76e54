#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Vocalith/Speaker/RawEmbedding.hpp"

namespace vocalith {

struct SendableSpeaker;

// One known voice of the speaker database. Identity is `id` alone.
struct Speaker {
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr size_t maxRawEmbeddings = 50;

    // A missing id becomes a fresh UUID text, a missing name the id; a missing creation time is read
    // once and used for both times.
    explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                     const std::vector<float>& currentEmbedding = {}, float duration = 0,
                     std::optional<TimePoint> createdAt = std::nullopt, std::optional<TimePoint> updatedAt = std::nullopt,
                     bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    TimePoint createdAt;
    TimePoint updatedAt;
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;  // oldest first, at most 50 when built by addRawEmbedding
    bool isPermanent = false;

    // Records the segment, then blends it into the main embedding with weight alpha on the old one.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                             float alpha);
    void addRawEmbedding(const RawEmbedding& entry);
    void recalculateMainEmbedding();
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

    SendableSpeaker toSendable() const;

    bool operator==(const Speaker& other) const { return id == other.id; }
};

// Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
// "rawEmbeddings", "isPermanent" in this order. Decoded values are kept exactly as read; a missing key or a
// value of the wrong kind throws nlohmann's error.
nlohmann::ordered_json encodeSpeaker(const Speaker& value);
Speaker decodeSpeaker(const nlohmann::ordered_json& json);

}  // namespace vocalith

template <>
struct std::hash<vocalith::Speaker> {
    size_t operator()(const vocalith::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id); }
};
