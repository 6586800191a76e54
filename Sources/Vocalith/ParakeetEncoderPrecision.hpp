/*
 * Lists the three encoder precisions of one recogniser, and maps each to its raw text and to the
 * compiled encoder file name to load. Both mappings switch on the same Kind, so a new case needs
 * an arm in each switch and an entry in allCases.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The encoder builds of the batch Parakeet TDT v3 recogniser.
class ParakeetEncoderPrecision : public RawValueEnumeration<ParakeetEncoderPrecision> {
public:
    enum class Kind { int8, int8V2, int4 };

    using RawValueEnumeration::RawValueEnumeration;

    static const ParakeetEncoderPrecision int8, int8V2, int4;

    static const std::array<ParakeetEncoderPrecision, 3>& allCases() {
        // The array size is fixed at 3, so adding a Kind also means changing this count.
        static constexpr std::array<ParakeetEncoderPrecision, 3> cases{Kind::int8, Kind::int8V2, Kind::int4};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::int8: return "int8";
            case Kind::int8V2: return "int8-v2";
            case Kind::int4: return "int4";
        }
        // Reached only for a value outside the three enumerators, and gives an empty string.
        return {};
    }

    std::string encoderFileName() const {
        switch (kind()) {
            case Kind::int8: return "Encoder.mlmodelc";
            case Kind::int8V2: return "Encoder_v2.mlmodelc";
            case Kind::int4: return "EncoderInt4.mlmodelc";
        }
        return {};
    }
};

// Defined after the class, because the type is still incomplete inside its own body.
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8{Kind::int8};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int8V2{Kind::int8V2};
inline constexpr ParakeetEncoderPrecision ParakeetEncoderPrecision::int4{Kind::int4};

}  // namespace vocalith
