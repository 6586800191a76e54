#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Weight format of the Canary recogniser's encoder and decoder.
class CanaryPrecision {
public:
    enum class Kind { int4, fp16, int8 };

    constexpr CanaryPrecision(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const CanaryPrecision int4, fp16, int8;

    static const std::array<CanaryPrecision, 3>& allCases() {
        static constexpr std::array<CanaryPrecision, 3> cases{Kind::int4, Kind::fp16, Kind::int8};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<CanaryPrecision> fromRawValue(std::string_view text) {
        for (CanaryPrecision value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::int4: return "int4";
            case Kind::fp16: return "fp16";
            case Kind::int8: return "int8";
        }
        return {};
    }

    constexpr bool operator==(const CanaryPrecision&) const = default;

private:
    Kind kind_;
};

inline constexpr CanaryPrecision CanaryPrecision::int4{Kind::int4};
inline constexpr CanaryPrecision CanaryPrecision::fp16{Kind::fp16};
inline constexpr CanaryPrecision CanaryPrecision::int8{Kind::int8};

}  // namespace vocalith

template <>
struct std::hash<vocalith::CanaryPrecision> {
    std::size_t operator()(const vocalith::CanaryPrecision& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
