#pragma once

// Only for the engine's C++17 sources: the OpenFst transducer behind a Grammar.

#include <fst/fstlib.h>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst {

struct Grammar::Impl {
    ::fst::StdVectorFst fst;
    // Every state's arcs ascend by input label, so epsilon-input arcs come first and a byte's arcs
    // can be found by binary search.
    bool inputSorted = true;
};

// OpenFst ends the process on some errors unless told otherwise; every entry that uses it calls this.
void useNonFatalOpenFstErrors();

}  // namespace textnorm::fst
