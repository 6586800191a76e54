/*
 * Names the seven model stages and maps each to the compiled bundle the engine loads for it.
 * allCases lists them in Kind order. Both switches fall back to the albert values for a kind
 * outside the enumerators.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneStage.hpp"

namespace vocalith {

const std::array<KokoroAneStage, 7>& KokoroAneStage::allCases() {
    static const std::array<KokoroAneStage, 7> cases{Kind::albert, Kind::postAlbert, Kind::alignment, Kind::prosody,
                                                     Kind::noise,  Kind::vocoder,    Kind::tail};
    return cases;
}

std::string KokoroAneStage::rawValue() const {
    switch (kind()) {
        case Kind::albert: return "albert";
        case Kind::postAlbert: return "postAlbert";
        case Kind::alignment: return "alignment";
        case Kind::prosody: return "prosody";
        case Kind::noise: return "noise";
        case Kind::vocoder: return "vocoder";
        case Kind::tail: return "tail";
    }
    return "albert";
}

std::string KokoroAneStage::bundleName() const {
    switch (kind()) {
        case Kind::albert: return "KokoroAlbert.mlmodelc";
        case Kind::postAlbert: return "KokoroPostAlbert.mlmodelc";
        case Kind::alignment: return "KokoroAlignment.mlmodelc";
        // Three bundle names carry a "_v2" suffix that their raw names do not have, so the two
        // switches cannot be derived from each other.
        case Kind::prosody: return "KokoroProsody_v2.mlmodelc";
        case Kind::noise: return "KokoroNoise_v2.mlmodelc";
        case Kind::vocoder: return "KokoroVocoder.mlmodelc";
        case Kind::tail: return "KokoroTail_v2.mlmodelc";
    }
    return "KokoroAlbert.mlmodelc";
}

}  // namespace vocalith
