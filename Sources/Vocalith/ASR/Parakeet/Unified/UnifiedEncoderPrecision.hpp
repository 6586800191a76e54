/*
 * Enumerates the two encoder weight formats and maps each one to its raw string.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Weight format of the unified recogniser's encoder.
class UnifiedEncoderPrecision : public RawValueEnumeration<UnifiedEncoderPrecision> {
public:
    enum class Kind { int8, fp16 };

    using RawValueEnumeration::RawValueEnumeration;

    static const UnifiedEncoderPrecision int8, fp16;

    static const std::array<UnifiedEncoderPrecision, 2>& allCases() {
        // Cases are listed int8 first, then fp16.
        static constexpr std::array<UnifiedEncoderPrecision, 2> cases{Kind::int8, Kind::fp16};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::int8: return "int8";
            case Kind::fp16: return "fp16";
        }
        // Reached only for a kind outside the two enumerators, which gives an empty string.
        return {};
    }
};

inline constexpr UnifiedEncoderPrecision UnifiedEncoderPrecision::int8{Kind::int8};
inline constexpr UnifiedEncoderPrecision UnifiedEncoderPrecision::fp16{Kind::fp16};

}  // namespace vocalith
