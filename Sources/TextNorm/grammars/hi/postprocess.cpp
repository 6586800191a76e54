#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// The danda takes no space before it.
Fst postprocess() {
    const Fst danda = weighted(cross(" \u0964", "\u0964"), -0.01f);
    return star(unite({anyByteExcept(""), danda}));
}

}  // namespace textnorm::grammars::hi
