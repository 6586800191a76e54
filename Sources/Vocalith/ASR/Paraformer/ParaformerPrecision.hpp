/*
 * Two-case enumeration on RawValueEnumeration that chooses the raw name and the encoder and
 * decoder model stems. int8 picks the `_int8` model stems, and fp16 picks the plain ones. The two
 * constants are declared static in the class and defined inline constexpr after it, and allCases
 * lists them in the order fp16, int8.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Weight format of the Paraformer encoder and decoder; the preprocessor and CIF-alphas model exist once.
class ParaformerPrecision : public RawValueEnumeration<ParaformerPrecision> {
public:
    enum class Kind { fp16, int8 };

    using RawValueEnumeration::RawValueEnumeration;

    static const ParaformerPrecision fp16, int8;

    static const std::array<ParaformerPrecision, 2>& allCases() {
        static constexpr std::array<ParaformerPrecision, 2> cases{Kind::fp16, Kind::int8};
        return cases;
    }

    // Any kind that is not int8 falls through to the fp16 names.
    std::string rawValue() const { return kind() == Kind::int8 ? "int8" : "fp16"; }
    std::string encoderModel() const { return kind() == Kind::int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder"; }
    std::string decoderModel() const { return kind() == Kind::int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder"; }
};

inline constexpr ParaformerPrecision ParaformerPrecision::fp16{Kind::fp16};
inline constexpr ParaformerPrecision ParaformerPrecision::int8{Kind::int8};

}  // namespace vocalith
