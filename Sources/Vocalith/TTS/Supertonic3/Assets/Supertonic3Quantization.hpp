/*
 * Maps the three weight precisions to the strings used in variant names such as dyn-int4. allCases
 * lists them in int8, int6, int4 order, and rawValue gives each kind's string.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The weight precisions the quantised vector estimators are published in.
class Supertonic3Quantization : public RawValueEnumeration<Supertonic3Quantization> {
public:
    enum class Kind { int8, int6, int4 };
    using RawValueEnumeration::RawValueEnumeration;

    static const std::array<Supertonic3Quantization, 3>& allCases() {
        static const std::array<Supertonic3Quantization, 3> cases = {Kind::int8, Kind::int6, Kind::int4};
        return cases;
    }
    std::string rawValue() const {
        switch (kind()) {
            case Kind::int8: return "int8";
            case Kind::int6: return "int6";
            case Kind::int4: return "int4";
        }
        // Reached only if kind() holds a value outside the enumerators; it falls back to the int8
        // string.
        return "int8";
    }
};

}  // namespace vocalith
