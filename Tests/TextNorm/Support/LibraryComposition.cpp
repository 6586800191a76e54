#include "TextNorm/Support/LibraryComposition.hpp"

#include <mutex>
#include <vector>

#include "TextNorm/fst/best_path.hpp"
#include "TextNorm/fst/grammar_impl.hpp"

namespace textnorm::test {

using ::fst::StdArc;
using ::fst::StdVectorFst;

std::optional<std::string> applyWithLibraryComposition(const fst::Grammar& grammar, std::string_view text) {
    // OpenFst ends the process on some errors unless told otherwise; a failed step is an absent result.
    static std::once_flag nonFatal;
    std::call_once(nonFatal, [] { FLAGS_fst_error_fatal = false; });
    const StdVectorFst& rules = grammar.impl().fst;
    if (rules.Start() == ::fst::kNoStateId) return std::nullopt;
    const auto failed = [](const StdVectorFst& f) { return f.Properties(::fst::kError, false) != 0; };

    StdVectorFst acceptor;
    auto state = acceptor.AddState();
    acceptor.SetStart(state);
    for (const char c : text) {
        const auto label = static_cast<StdArc::Label>(static_cast<unsigned char>(c));
        const auto next = acceptor.AddState();
        acceptor.AddArc(state, StdArc(label, label, StdArc::Weight::One(), next));
        state = next;
    }
    acceptor.SetFinal(state, StdArc::Weight::One());

    StdVectorFst lattice;
    ::fst::Compose(acceptor, rules, &lattice, ::fst::ComposeOptions(false, ::fst::SEQUENCE_FILTER));
    if (failed(lattice)) return std::nullopt;
    ::fst::Connect(&lattice);
    if (failed(lattice)) return std::nullopt;
    if (lattice.NumStates() == 0 || lattice.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&lattice);
    if (failed(lattice) || lattice.Start() == ::fst::kNoStateId) return std::nullopt;
    // Renumber so that the start is state 0, as bestPath expects.
    const auto start = lattice.Start();
    const std::size_t n = static_cast<std::size_t>(lattice.NumStates());
    const auto id = [&](int32_t s) { return s == start ? 0 : (s == 0 ? start : s); };
    std::vector<float> finalWeight(n);
    for (std::size_t s = 0; s < n; ++s) {
        finalWeight[static_cast<std::size_t>(id(static_cast<int32_t>(s)))] = lattice.Final(static_cast<int32_t>(s)).Value();
    }
    const std::vector<char> useful(n, 1);
    return fst::engine::detail::bestPath(n, useful, finalWeight, [&](int32_t st, auto&& visit) {
        for (::fst::ArcIterator<StdVectorFst> it(lattice, id(st)); !it.Done(); it.Next()) {
            visit(it.Value().olabel, it.Value().weight.Value(), id(it.Value().nextstate));
        }
    });
}

}  // namespace textnorm::test
