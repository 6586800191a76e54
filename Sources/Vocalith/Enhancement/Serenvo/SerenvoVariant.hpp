/*
 * Defines the two speech-enhancement model sizes as a fixed enumeration: `allCases` lists them in
 * declaration order, and `rawValue` maps each to its text, "v1.3" or "v1.2".
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Size of the speech-enhancement model.
class SerenvoVariant : public RawValueEnumeration<SerenvoVariant> {
public:
    enum class Kind { v13, v12 };

    using RawValueEnumeration::RawValueEnumeration;

    static const SerenvoVariant v13, v12;

    static const std::array<SerenvoVariant, 2>& allCases() {
        static constexpr std::array<SerenvoVariant, 2> cases{Kind::v13, Kind::v12};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::v13: return "v1.3";
            case Kind::v12: return "v1.2";
        }
        // Reached only by a kind outside the two named cases; the switch returns for both.
        return {};
    }
};

// Defined outside the class because the class is still incomplete inside its own body.
inline constexpr SerenvoVariant SerenvoVariant::v13{Kind::v13};
inline constexpr SerenvoVariant SerenvoVariant::v12{Kind::v12};

}  // namespace vocalith
