#include "TextNorm/grammars/hi/hi.hpp"

namespace textnorm::grammars::hi {

// A danda the input glued to a number comes back glued to its reading ("5।" पाँच।), while one the
// input wrote after a space keeps that space: the classify grammar marks the glued ones.
Fst postprocess() {
    // The classify grammar writes a glue mark of the input twice, and its own only before a danda.
    const std::string mark = kGluedMark;
    const Fst danda = oneOf({"\u0964", "\u0965"});
    const Fst glued = concat({unite({weighted(remove(" " + mark), -0.02f), weighted(remove(mark), -0.01f)}), danda});
    return star(unite({anyByteExcept(mark), cross(mark + mark, mark), glued}));
}

}  // namespace textnorm::grammars::hi
