#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Audio handed to the enhancement model per call: 16 ms (256 samples, 1 frame) or 256 ms (4096 samples, 16 frames).
class SerenvoChunk {
public:
    enum class Kind { realtime16ms, batch256ms };

    constexpr SerenvoChunk(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const SerenvoChunk realtime16ms, batch256ms;

    static const std::array<SerenvoChunk, 2>& allCases() {
        static constexpr std::array<SerenvoChunk, 2> cases{Kind::realtime16ms, Kind::batch256ms};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<SerenvoChunk> fromRawValue(std::string_view text) {
        for (SerenvoChunk value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::realtime16ms: return "16ms";
            case Kind::batch256ms: return "256ms";
        }
        return {};
    }

    constexpr bool operator==(const SerenvoChunk&) const = default;

private:
    Kind kind_;
};

inline constexpr SerenvoChunk SerenvoChunk::realtime16ms{Kind::realtime16ms};
inline constexpr SerenvoChunk SerenvoChunk::batch256ms{Kind::batch256ms};

}  // namespace vocalith

template <>
struct std::hash<vocalith::SerenvoChunk> {
    std::size_t operator()(const vocalith::SerenvoChunk& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
