/*
 * Maps each model version kind to its hub repository and to its display name. Each switch covers
 * every kind, so the trailing return is reached only for a value outside the enumeration.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

namespace vocalith {

Repo AsrModelVersion::repo() const {
    switch (kind()) {
        case Kind::v2: return Repo::parakeetV2;
        case Kind::v3: return Repo::parakeetV3;
        case Kind::redux: return Repo::parakeetRedux;
        case Kind::ultra: return Repo::parakeetUltra;
        case Kind::corvane2: return Repo::corvane2;
        case Kind::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case Kind::tdtJa: return Repo::parakeetJa;
    }
    // Reached only when kind() holds a value that is not a named enumerator.
    return Repo::parakeetV3;
}

std::string AsrModelVersion::displayName() const {
    switch (kind()) {
        case Kind::v2: return "Parakeet v2";
        case Kind::v3: return "Parakeet v3";
        case Kind::redux: return "Parakeet Redux";
        case Kind::ultra: return "Parakeet Ultra";
        case Kind::corvane2: return "Corvane-2";
        case Kind::tdtCtc110m: return "Parakeet TDT-CTC 110M";
        case Kind::tdtJa: return "Parakeet Japanese";
    }
    return {};
}

}  // namespace vocalith
