/*
 * Names the supported transducer versions and derives their per-version constants (decoder layer
 * count, blank id, encoder hidden size, fused encoder) from the kind alone. All of them are
 * constexpr, so the constants can be used at compile time.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// The versions of the batch Parakeet TDT transducer and the constants that differ between them.
class AsrModelVersion : public RawValueEnumeration<AsrModelVersion> {
public:
    enum class Kind { v2, v3, redux, ultra, corvane2, tdtCtc110m, tdtJa };

    using RawValueEnumeration::RawValueEnumeration;

    static const AsrModelVersion v2, v3, redux, ultra, corvane2, tdtCtc110m, tdtJa;

    // The cases follow the enumeration's declaration order, and there are seven, matching the
    // array size.
    static const std::array<AsrModelVersion, 7>& allCases() {
        static constexpr std::array<AsrModelVersion, 7> cases{Kind::v2,       Kind::v3,         Kind::redux, Kind::ultra,
                                                              Kind::corvane2, Kind::tdtCtc110m, Kind::tdtJa};
        return cases;
    }

    constexpr bool isV3Family() const noexcept {
        // v2, tdtCtc110m and tdtJa are the only kinds outside this family.
        return kind() == Kind::v3 || kind() == Kind::redux || kind() == Kind::ultra || kind() == Kind::corvane2;
    }
    // tdtCtc110m is the only version whose decoder has a single layer.
    constexpr std::int64_t decoderLayers() const noexcept { return kind() == Kind::tdtCtc110m ? 1 : 2; }
    constexpr std::int64_t blankId() const noexcept {
        // The blank id is 8192 for the v3 family, 3072 for tdtJa, and 1024 for v2 and tdtCtc110m.
        // Vocabulary checks require every id below this value.
        if (isV3Family()) return 8192;
        return kind() == Kind::tdtJa ? 3072 : 1024;
    }
    constexpr std::int64_t encoderHiddenSize() const noexcept { return kind() == Kind::tdtCtc110m ? 512 : 1024; }
    // With a fused encoder there is no separate encoder model to require, download or load.
    constexpr bool hasFusedEncoder() const noexcept { return kind() == Kind::tdtCtc110m; }

    Repo repo() const;
    // Shown in messages about versions that need newer model operations.
    std::string displayName() const;
};

// These out-of-class inline constexpr definitions give each named constant a single definition
// shared across translation units.
inline constexpr AsrModelVersion AsrModelVersion::v2{Kind::v2};
inline constexpr AsrModelVersion AsrModelVersion::v3{Kind::v3};
inline constexpr AsrModelVersion AsrModelVersion::redux{Kind::redux};
inline constexpr AsrModelVersion AsrModelVersion::ultra{Kind::ultra};
inline constexpr AsrModelVersion AsrModelVersion::corvane2{Kind::corvane2};
inline constexpr AsrModelVersion AsrModelVersion::tdtCtc110m{Kind::tdtCtc110m};
inline constexpr AsrModelVersion AsrModelVersion::tdtJa{Kind::tdtJa};

}  // namespace vocalith
