#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// A danda the input glued to a number comes back glued to its reading ("5।" पाँच।), while one the
// input wrote after a space keeps that space: the classify grammar marks the glued ones.
Fst postprocess() {
    const std::string mark = kGluedMark;
    const Fst glued = unite({weighted(remove(" " + mark), -0.02f), weighted(remove(mark), -0.01f)});
    return star(unite({anyByteExcept(mark), glued}));
}

}  // namespace textnorm::grammars::hi
