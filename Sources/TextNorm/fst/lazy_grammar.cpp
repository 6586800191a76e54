#include "TextNorm/fst/lazy_grammar.hpp"

#include <cstdio>
#include <cstdlib>

#include "TextNorm/fst/archives.hpp"
#include "TextNorm/fst/load_gz.hpp"

namespace textnorm::fst {

const Grammar& LazyGrammar::get() const {
    std::call_once(once_, [this] {
        const archives::Archive* archive = archives::find(storedName_);
        if (!archive) {
            std::fprintf(stderr, "bundled grammar is valid gzip: no archive named %s\n", storedName_);
            std::abort();
        }
        grammar_ = std::make_unique<Grammar>(load_gz(archive->data, archive->size));
        loads_.fetch_add(1, std::memory_order_acq_rel);
        loaded_.store(true, std::memory_order_release);
    });
    return *grammar_;
}

}  // namespace textnorm::fst
