#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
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

    // Token slots of the flow model: prompt tokens plus speech.
    constexpr int64_t flowTokenBucket() const { return kind() == Kind::extended ? 1000 : 500; }
    // Mel-frame slots of the flow model and the vocoder.
    constexpr int64_t melFrameBucket() const { return kind() == Kind::extended ? 2000 : 1000; }
    // The most speech tokens one synthesis may generate after `promptTokens` reference tokens, leaving
    // room for the three silence tokens; never negative.
    constexpr int64_t generationBudget(int64_t promptTokens) const {
        return std::max<int64_t>(0, flowTokenBucket() - promptTokens - 3);
    }
};

inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::standard{Kind::standard};
inline constexpr ChatterboxNanoOutputCapacity ChatterboxNanoOutputCapacity::extended{Kind::extended};

}  // namespace vocalith
