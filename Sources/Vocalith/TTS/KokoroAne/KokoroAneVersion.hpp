#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// Which model chain a Kokoro store builds: the seven-stage chain or the bucketed v3 pipeline.
class KokoroAneVersion : public RawValueEnumeration<KokoroAneVersion> {
public:
    enum class Kind { legacy, v3 };
    using RawValueEnumeration::RawValueEnumeration;

    static constexpr Kind legacy = Kind::legacy;
    static constexpr Kind v3 = Kind::v3;

    static const std::array<KokoroAneVersion, 2>& allCases();
    std::string rawValue() const;
};

}  // namespace vocalith
