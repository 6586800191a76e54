#pragma once

// Only for the engine's C++17 sources: the OpenFst transducer behind a Grammar.

#include <fst/fstlib.h>

#include <memory>
#include <mutex>

#include "TextNorm/fst/grammar.hpp"

namespace textnorm::fst {

namespace engine {
struct Index;
}

struct Grammar::Impl {
    ::fst::StdVectorFst fst;
    // Every state's arcs ascend by input label, so epsilon-input arcs come first and a byte's arcs
    // can be found by binary search.
    bool inputSorted = true;
    // The engine's compact copy of `fst`, made on the first application and dropped on every change.
    mutable std::mutex indexMutex;
    mutable std::shared_ptr<const engine::Index> index;

    void changed() {
        std::lock_guard<std::mutex> lock(indexMutex);
        index.reset();
    }
};

// The library only builds and reads vector transducers, which report no errors; it never calls an
// OpenFst operation that could, so it leaves OpenFst's process-wide flags (fst_error_fatal) to the
// program it runs in.

}  // namespace textnorm::fst
