#pragma once

// A small vocabulary for writing grammars with OpenFst: byte-level acceptors and rewrites, unions,
// concatenations, closures and composition. Every operation checks OpenFst's error state and throws.

#include <fst/fstlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace textnorm::grammars {

using Fst = ::fst::StdVectorFst;

void check(const Fst& f, const char* operation);

Fst accept(std::string_view text, float weight = 0.0f);
// Reads `in` and writes `out`, byte against byte, the shorter side padded with epsilons.
Fst cross(std::string_view in, std::string_view out, float weight = 0.0f);
inline Fst insert(std::string_view out, float weight = 0.0f) { return cross("", out, weight); }
inline Fst remove(std::string_view in) { return cross(in, ""); }

// One byte out of a set, copied.
Fst byteSet(const std::vector<unsigned char>& bytes);
// One byte from 1 to 255 that is not in `excluded`, copied.
Fst anyByteExcept(std::string_view excluded);
// One byte out of `bytes`, replaced by `out`.
Fst bytesTo(std::string_view bytes, std::string_view out);

Fst unite(const std::vector<Fst>& parts);
Fst concat(const std::vector<Fst>& parts);
Fst star(const Fst& f);
Fst plus(const Fst& f);
Fst optional(const Fst& f);
// Adds `weight` to every path.
Fst weighted(Fst f, float weight);
Fst compose(const Fst& first, const Fst& second);
// The strings of the acceptor `first` that the unweighted acceptor `second` does not accept.
Fst difference(const Fst& first, const Fst& second);
// Shares structure: epsilon removal, then determinisation and minimisation of the encoded transducer.
Fst optimize(const Fst& f);
// Moves the output written before the first input byte onto the arc that reads that byte, so a
// composition only expands a token's prefix when its first byte matches.
Fst delayLeadingOutput(const Fst& f);
// Ready to ship: no epsilon arcs, arcs sorted by input label, only useful states.
Fst finish(const Fst& f);

}  // namespace textnorm::grammars
