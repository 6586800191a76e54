#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Output length class of the Chatterbox Nano models; extended loads the longer flow and vocoder.
class ChatterboxNanoOutputCapacity : public RawValueEnumeration<ChatterboxNanoOutputCapacity> {
public:
    enum class Kind { standard, extended };

    using RawValueEnumeration::RawValueEnumeration;

    static const ChatterboxNanoOutputCapacity standard, extended;

    static const std::array<ChatterboxNanoOutputCapacity, 2>& allCases() {
        static constexpr std::array<ChatterboxNanoOutputCapacity, 2> cases{Kind::standard, Kind::extended};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::standard: return "standard";
            case Kind::extended: return "extended";
        }
        return {};
    }
};

inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::standard{Kind::standard};
inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::extended{Kind::extended};

}  // namespace vocalith
