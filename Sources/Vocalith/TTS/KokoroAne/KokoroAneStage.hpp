#pragma once

#include <array>
#include <string>

#include "Vocalith/Shared/RawValueEnumeration.hpp"

namespace vocalith {

// One model of the seven-stage chain, in the order the chain runs them.
class KokoroAneStage : public RawValueEnumeration<KokoroAneStage> {
public:
    enum class Kind { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    using RawValueEnumeration::RawValueEnumeration;

    static const std::array<KokoroAneStage, 7>& allCases();
    std::string rawValue() const;
    // The compiled bundle that holds the stage's model in the repository folder.
    std::string bundleName() const;
};

}  // namespace vocalith
