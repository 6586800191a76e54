#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

// The encoder builds of the batch Parakeet TDT v3 recogniser.
class ParakeetEncoderPrecision {
public:
    enum class Kind { int8, int8V2, int4 };

    constexpr ParakeetEncoderPrecision(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

    static const ParakeetEncoderPrecision int8, int8V2, int4;

    static const std::array<ParakeetEncoderPrecision, 3>& allCases() {
        static constexpr std::array<ParakeetEncoderPrecision, 3> cases{Kind::int8, Kind::int8V2, Kind::int4};
        return cases;
    }
    static std::optional<ParakeetEncoderPrecision> fromRawValue(std::string_view text) {
        for (ParakeetEncoderPrecision precision : allCases()) {
            if (precision.rawValue() == text) return precision;
        }
        return std::nullopt;
    }

    constexpr Kind kind() const noexcept { return kind_; }

    std::string rawValue() const {
        switch (kind_) {
            case Kind::int8: return "int8";
            case Kind::int8V2: return "int8-v2";
            case Kind::int4: return "int4";
        }
        return {};
    }

    std::string encoderFileName() const {
        switch (kind_) {
            case Kind::int8: return "Encoder.mlmodelc";
            case Kind::int8V2: return "Encoder_v2.mlmodelc";
            case Kind::int4: return "EncoderInt4.mlmodelc";
        }
        return {};
    }

    constexpr bool operator==(const ParakeetEncoderPrecision&) const = default;

private:
    Kind kind_;
};

inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8{Kind::int8};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8V2{Kind::int8V2};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int4{Kind::int4};

}  // namespace vocalith

template <>
struct std::hash<vocalith::ParakeetEncoderPrecision> {
    std::size_t operator()(const vocalith::ParakeetEncoderPrecision& p) const noexcept {
        return std::hash<int>{}(static_cast<int>(p.kind()));
    }
};
