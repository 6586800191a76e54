/*
 * Wraps the Kind enum in a RawValueEnumeration, exposes the three kinds as constants and as an
 * ordered list, and maps each one to its string raw value.
 */
#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Which PocketTts model set runs, and so where it runs.
class PocketTtsModelPlacement : public RawValueEnumeration<PocketTtsModelPlacement> {
public:
    enum class Kind { gpu, ane, aneState };

    using RawValueEnumeration::RawValueEnumeration;

    static const PocketTtsModelPlacement gpu, ane, aneState;

    static const std::array<PocketTtsModelPlacement, 3>& allCases() {
        // The constexpr array relies on the inherited constructor from Kind being constexpr.
        static constexpr std::array<PocketTtsModelPlacement, 3> cases{Kind::gpu, Kind::ane, Kind::aneState};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::gpu: return "gpu";
            case Kind::ane: return "ane";
            // The raw value is hyphenated even though the enumerator is camel case.
            case Kind::aneState: return "ane-state";
        }
        return {};
    }
};

// Inline definitions of the in-class declarations, so every translation unit shares one object per
// placement.
inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::gpu{Kind::gpu};
inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::ane{Kind::ane};
inline constexpr PocketTtsModelPlacement PocketTtsModelPlacement::aneState{Kind::aneState};

}  // namespace vocalith
