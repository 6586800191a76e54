#pragma once

#include <array>

namespace vocalith {

struct MirovaConstants {
    // Frame counts for which a synthesiser model exists.
    static constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
};

}  // namespace vocalith
