/*
 * A speech start or end from the streaming detector, placed by sample index and, when requested,
 * by time in seconds; equality compares every field.
 */
#pragma once

#include <cstdint>
#include <optional>

namespace vocalith {

struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    int64_t sampleIndex = 0;
    std::optional<double> time;  // seconds, rounded; only when asked for

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

}  // namespace vocalith
