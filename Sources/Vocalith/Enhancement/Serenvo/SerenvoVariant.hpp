#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Size of the speech-enhancement model.
class SerenvoVariant {
public:
    enum class Kind { v13, v12 };

    constexpr SerenvoVariant(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const SerenvoVariant v13, v12;

    static const std::array<SerenvoVariant, 2>& allCases() {
        static constexpr std::array<SerenvoVariant, 2> cases{Kind::v13, Kind::v12};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<SerenvoVariant> fromRawValue(std::string_view text) {
        for (SerenvoVariant value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::v13: return "v1.3";
            case Kind::v12: return "v1.2";
        }
        return {};
    }

    constexpr bool operator==(const SerenvoVariant&) const = default;

private:
    Kind kind_;
};

inline constexpr SerenvoVariant SerenvoVariant::v13{Kind::v13};
inline constexpr SerenvoVariant SerenvoVariant::v12{Kind::v12};

}  // namespace vocalith

template <>
struct std::hash<vocalith::SerenvoVariant> {
    std::size_t operator()(const vocalith::SerenvoVariant& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
