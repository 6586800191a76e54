#pragma once

#include <array>
#include <cstdint>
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

    // Samples per model call: 256 (one hop of 256 samples) or 4096 (sixteen hops).
    int64_t samplesPerCall() const { return kind() == Kind::realtime16ms ? 256 : 4096; }
    int64_t framesPerCall() const { return samplesPerCall() / 256; }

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
