/*
 * Loads a named bundled grammar once per process on first access, and aborts the program when no
 * grammar of that name is bundled.
 */
#include "TextNorm/fst/lazy_grammar.hpp"

#include <cstdio>
#include <cstdlib>

#include "TextNorm/fst/bundled.hpp"

namespace textnorm::fst {

const Grammar& LazyGrammar::get() const {
    std::call_once(once_, [this] {
        const bundled::BundledGrammar* found = bundled::find(storedName_);
        if (!found) {
            std::fprintf(stderr, "bundled grammar is a valid image: no grammar named %s\n", storedName_);
            std::abort();
        }
        grammar_ = std::make_unique<Grammar>(bundled::load(found->data, found->size));
        // Both counters are set after grammar_ holds the grammar, so a reader that sees isLoaded
        // true also sees it.
        loads_.fetch_add(1, std::memory_order_acq_rel);
        loaded_.store(true, std::memory_order_release);
    });
    return *grammar_;
}

}  // namespace textnorm::fst
