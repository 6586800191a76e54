#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vocalith {

struct Speaker;

// A read-only copy of a speaker for other threads, with a numeric id.
struct SendableSpeaker {
    using TimePoint = std::chrono::system_clock::time_point;

    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, TimePoint createdAt,
                    TimePoint updatedAt);
    // The id's number when it has one, else a non-negative hash of the id text.
    explicit SendableSpeaker(const Speaker& speaker);

    int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    TimePoint createdAt;
    TimePoint updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::SendableSpeaker> {
    size_t operator()(const vocalith::SendableSpeaker& speaker) const noexcept { return std::hash<int64_t>{}(speaker.id); }
};
