#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Output length class of the Chatterbox Nano models; extended loads the longer flow and vocoder.
class ChatterboxNanoOutputCapacity {
public:
    enum class Kind { standard, extended };

    constexpr ChatterboxNanoOutputCapacity(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const ChatterboxNanoOutputCapacity standard, extended;

    static const std::array<ChatterboxNanoOutputCapacity, 2>& allCases() {
        static constexpr std::array<ChatterboxNanoOutputCapacity, 2> cases{Kind::standard, Kind::extended};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<ChatterboxNanoOutputCapacity> fromRawValue(std::string_view text) {
        for (ChatterboxNanoOutputCapacity value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::standard: return "standard";
            case Kind::extended: return "extended";
        }
        return {};
    }

    constexpr bool operator==(const ChatterboxNanoOutputCapacity&) const = default;

private:
    Kind kind_;
};

inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::standard{Kind::standard};
inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::extended{Kind::extended};

}  // namespace vocalith

template <>
struct std::hash<vocalith::ChatterboxNanoOutputCapacity> {
    std::size_t operator()(const vocalith::ChatterboxNanoOutputCapacity& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
