#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// The danda and the double danda take no space before them.
Fst postprocess() {
    const Fst danda = weighted(unite({cross(" \u0964", "\u0964"), cross(" \u0965", "\u0965")}), -0.01f);
    return star(unite({anyByteExcept(""), danda}));
}

}  // namespace textnorm::grammars::hi
