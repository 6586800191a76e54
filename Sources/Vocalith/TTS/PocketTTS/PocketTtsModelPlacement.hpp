#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Which PocketTts model set runs, and so where it runs.
class PocketTtsModelPlacement {
public:
    enum class Kind { gpu, ane, aneState };

    constexpr PocketTtsModelPlacement(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const PocketTtsModelPlacement gpu, ane, aneState;

    static const std::array<PocketTtsModelPlacement, 3>& allCases() {
        static constexpr std::array<PocketTtsModelPlacement, 3> cases{Kind::gpu, Kind::ane, Kind::aneState};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<PocketTtsModelPlacement> fromRawValue(std::string_view text) {
        for (PocketTtsModelPlacement value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::gpu: return "gpu";
            case Kind::ane: return "ane";
            case Kind::aneState: return "ane-state";
        }
        return {};
    }

    constexpr bool operator==(const PocketTtsModelPlacement&) const = default;

private:
    Kind kind_;
};

inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::gpu{Kind::gpu};
inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::ane{Kind::ane};
inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::aneState{Kind::aneState};

}  // namespace vocalith

template <>
struct std::hash<vocalith::PocketTtsModelPlacement> {
    std::size_t operator()(const vocalith::PocketTtsModelPlacement& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
