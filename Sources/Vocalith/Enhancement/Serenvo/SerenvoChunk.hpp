#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Audio handed to the enhancement model per call: 16 ms (256 samples, 1 frame) or 256 ms (4096 samples, 16 frames).
class SerenvoChunk : public RawValueEnumeration<SerenvoChunk> {
public:
    enum class Kind { realtime16ms, batch256ms };

    using RawValueEnumeration::RawValueEnumeration;

    static const SerenvoChunk realtime16ms, batch256ms;

    static const std::array<SerenvoChunk, 2>& allCases() {
        static constexpr std::array<SerenvoChunk, 2> cases{Kind::realtime16ms, Kind::batch256ms};
        return cases;
    }

    std::string rawValue() const {
        switch (kind()) {
            case Kind::realtime16ms: return "16ms";
            case Kind::batch256ms: return "256ms";
        }
        return {};
    }
};

inline constexpr SerenvoChunk SerenvoChunk::realtime16ms{Kind::realtime16ms};
inline constexpr SerenvoChunk SerenvoChunk::batch256ms{Kind::batch256ms};

}  // namespace vocalith
