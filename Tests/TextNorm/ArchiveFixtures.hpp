/*
 * Helpers that turn a hand-built ArchiveFst into the gzip archive bytes the loader reads, and load
 * it back through fst::load_gz. Tests can then build an automaton, archive it under a name, and
 * get a Grammar in one call.
 */
#pragma once

// Small hand-made grammar archives for the loader and the engine.

#include <limits>
#include <string>
#include <string_view>

#include "TextNorm/fst/grammar.hpp"
#include "TextNorm/fst/load_gz.hpp"
#include "TextNorm/grammars/archive_writer.hpp"

namespace textnorm::test {

// Used as the final weight of a state that is not final: infinity is the weight of no path.
inline constexpr float kNotFinal = std::numeric_limits<float>::infinity();

using grammars::ArchiveArc;
using grammars::ArchiveFst;
using grammars::ArchiveState;

// Goes through unsigned char so bytes 0x80 to 0xFF map to labels 128 to 255, never to negative
// values.
inline int label(char c) { return static_cast<unsigned char>(c); }

// The archive holds one member, named `name`, that contains the serialised automaton.
inline std::string archiveOf(const ArchiveFst& fst, std::string_view name = "test.fst") {
    return grammars::gzipArchive(name, grammars::serialiseFst(fst));
}

inline fst::Grammar loadArchive(const std::string& archive) {
    return fst::load_gz(reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
}

inline fst::Grammar loadFst(const ArchiveFst& fst) { return loadArchive(archiveOf(fst)); }

}  // namespace textnorm::test
