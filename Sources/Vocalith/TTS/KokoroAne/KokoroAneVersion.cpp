/*
 * Lists both versions once, legacy first, and gives each its raw text: "v3" for v3, "legacy"
 * otherwise.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneVersion.hpp"

namespace vocalith {

const std::array<KokoroAneVersion, 2>& KokoroAneVersion::allCases() {
    static const std::array<KokoroAneVersion, 2> cases{Kind::legacy, Kind::v3};
    return cases;
}

std::string KokoroAneVersion::rawValue() const { return kind() == Kind::v3 ? "v3" : "legacy"; }

}  // namespace vocalith
