#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// Weight format of the unified recogniser's encoder.
class UnifiedEncoderPrecision {
public:
    enum class Kind { int8, fp16 };

    constexpr UnifiedEncoderPrecision(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const UnifiedEncoderPrecision int8, fp16;

    static const std::array<UnifiedEncoderPrecision, 2>& allCases() {
        static constexpr std::array<UnifiedEncoderPrecision, 2> cases{Kind::int8, Kind::fp16};
        return cases;
    }
    // Exact match on the whole text.
    static std::optional<UnifiedEncoderPrecision> fromRawValue(std::string_view text) {
        for (UnifiedEncoderPrecision value : allCases()) {
            if (value.rawValue() == text) return value;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::int8: return "int8";
            case Kind::fp16: return "fp16";
        }
        return {};
    }

    constexpr bool operator==(const UnifiedEncoderPrecision&) const = default;

private:
    Kind kind_;
};

inline constexpr UnifiedEncoderPrecision UnifiedEncoderPrecision::int8{Kind::int8};
inline constexpr UnifiedEncoderPrecision UnifiedEncoderPrecision::fp16{Kind::fp16};

}  // namespace vocalith

template <>
struct std::hash<vocalith::UnifiedEncoderPrecision> {
    std::size_t operator()(const vocalith::UnifiedEncoderPrecision& value) const noexcept {
        return std::hash<int>{}(static_cast<int>(value.kind()));
    }
};
