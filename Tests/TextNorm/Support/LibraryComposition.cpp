/*
 * Runs a text through a grammar with OpenFst instead of the grammar engine, in two ways, and
 * returns nullopt when a step fails or no path exists. Each call first makes OpenFst errors
 * non-fatal. It then gets the grammar as a StdVectorFst: the bundled language grammars are
 * converted once per process, any other grammar afresh. Next it builds a byte acceptor over the
 * text. The composition route trims the lattice, removes epsilons and hands it to the engine's
 * bestPath with states renumbered. The shortest-path route reads output bytes off OpenFst's single
 * best path and passes them to decodeLossy.
 */
#include "TextNorm/Support/LibraryComposition.hpp"

#include <fst/fstlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "TextNorm/fst/best_path.hpp"
#include "TextNorm/fst/languages.hpp"

namespace textnorm::test {

using ::fst::StdArc;
using ::fst::StdVectorFst;

namespace {

// Copies state by state so OpenFst ids equal the grammar's. All states are added before any arc,
// so every arc target already exists. The start is set only if the grammar has one; otherwise it
// stays kNoStateId, which applyWithLibraryComposition treats as no reading.
StdVectorFst transducerOf(const fst::Grammar& grammar) {
    StdVectorFst f;
    for (int32_t s = 0; s < grammar.numStates(); ++s) {
        f.AddState();
        if (const auto w = grammar.finalWeight(s)) f.SetFinal(s, StdArc::Weight(*w));
    }
    for (int32_t s = 0; s < grammar.numStates(); ++s) {
        for (const auto& a : grammar.arcs(s)) f.AddArc(s, StdArc(a.ilabel, a.olabel, StdArc::Weight(a.weight), a.nextState));
    }
    if (const auto start = grammar.start()) f.SetStart(*start);
    return f;
}

bool isBundled(const fst::Grammar& grammar) {
    namespace f = textnorm::fst;
    // Matches by address, and calls get() only on grammars already loaded. A grammar equal in
    // content but held at another address counts as not bundled.
    for (const f::LazyGrammar* lazy : {&f::de::CLASSIFY, &f::de::VERBALIZE, &f::en::CLASSIFY, &f::en::VERBALIZE, &f::en::POST,
                                       &f::es::CLASSIFY, &f::es::VERBALIZE, &f::fr::CLASSIFY, &f::fr::VERBALIZE,
                                       &f::hi::CLASSIFY, &f::hi::VERBALIZE, &f::hi::POST, &f::ja::CLASSIFY,
                                       &f::ja::VERBALIZE, &f::zh::CLASSIFY, &f::zh::VERBALIZE}) {
        if (lazy->isLoaded() && &lazy->get() == &grammar) return true;
    }
    return false;
}

// The program's grammars live as long as the process, so their OpenFst copies are made once (as an
// OpenFst user would load a grammar once); any other grammar is copied for each call, since its
// address may later hold another.
std::shared_ptr<const StdVectorFst> transducerFor(const fst::Grammar& grammar) {
    if (!isBundled(grammar)) return std::make_shared<const StdVectorFst>(transducerOf(grammar));
    static std::mutex lock;
    static std::map<const fst::Grammar*, std::shared_ptr<const StdVectorFst>> made;
    std::lock_guard<std::mutex> guard(lock);
    // operator[] inserts an empty pointer for a new address, which the next line fills. The lock
    // is held across the conversion, so concurrent calls for one grammar build it once.
    auto& entry = made[&grammar];
    if (!entry) entry = std::make_shared<const StdVectorFst>(transducerOf(grammar));
    return entry;
}

// Each byte becomes one arc whose input and output labels are its unsigned value, 0 to 255. Going
// through unsigned char keeps high bytes from becoming negative labels. An empty text gives one
// state that is both start and final.
StdVectorFst acceptorOf(std::string_view text) {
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
    return acceptor;
}

// OpenFst ends the process on some errors unless told otherwise; a failed step is an absent result.
void makeErrorsNonFatal() {
    static std::once_flag nonFatal;
    std::call_once(nonFatal, [] { FLAGS_fst_error_fatal = false; });
}

// Reads the stored error bit without recomputing properties; OpenFst marks a result this way when
// an operation on it fails.
bool failed(const StdVectorFst& f) { return f.Properties(::fst::kError, false) != 0; }

}  // namespace

std::optional<std::string> applyWithLibraryComposition(const fst::Grammar& grammar, std::string_view text) {
    makeErrorsNonFatal();
    const auto held = transducerFor(grammar);
    const StdVectorFst& rules = *held;
    // A grammar without a start accepts nothing, so no reading can exist.
    if (rules.Start() == ::fst::kNoStateId) return std::nullopt;

    StdVectorFst lattice;
    ::fst::Compose(acceptorOf(text), rules, &lattice, ::fst::ComposeOptions(false, ::fst::SEQUENCE_FILTER));
    if (failed(lattice)) return std::nullopt;
    ::fst::Connect(&lattice);
    if (failed(lattice)) return std::nullopt;
    // Connect keeps only states on some start-to-final path, so a text with no reading leaves an
    // empty lattice.
    if (lattice.NumStates() == 0 || lattice.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&lattice);
    if (failed(lattice) || lattice.Start() == ::fst::kNoStateId) return std::nullopt;
    // Renumber so that the start is state 0, as bestPath expects.
    const auto start = lattice.Start();
    const std::size_t n = static_cast<std::size_t>(lattice.NumStates());
    // Swaps the start with state 0 and leaves every other id alone. With start 3, id(3)=0, id(0)=3
    // and id(5)=5. The swap is its own inverse, so the same lambda maps engine ids back to lattice
    // ids when arcs are read.
    const auto id = [&](int32_t s) { return s == start ? 0 : (s == 0 ? start : s); };
    // Tropical costs indexed by engine id; non-final states hold the semiring zero, which is
    // infinity.
    std::vector<float> finalWeight(n);
    for (std::size_t s = 0; s < n; ++s) {
        finalWeight[static_cast<std::size_t>(id(static_cast<int32_t>(s)))] = lattice.Final(static_cast<int32_t>(s)).Value();
    }
    // Every state is marked useful, as Connect has already removed the rest.
    const std::vector<char> useful(n, 1);
    // bestPath asks for one engine state's arcs at a time. The callback walks the matching lattice
    // state and reports each output label, cost and target in engine numbering.
    return fst::engine::detail::bestPath(n, useful, finalWeight, [&](int32_t st, auto&& visit) {
        for (::fst::ArcIterator<StdVectorFst> it(lattice, id(st)); !it.Done(); it.Next()) {
            visit(it.Value().olabel, it.Value().weight.Value(), id(it.Value().nextstate));
        }
    });
}

std::optional<std::string> applyWithLibraryShortestPath(const fst::Grammar& grammar, std::string_view text) {
    makeErrorsNonFatal();
    const auto held = transducerFor(grammar);
    StdVectorFst lattice;
    ::fst::Compose(acceptorOf(text), *held, &lattice);
    if (failed(lattice)) return std::nullopt;
    StdVectorFst best;
    ::fst::ShortestPath(lattice, &best);
    // With its default of one path, ShortestPath leaves a result without a start when no final
    // state is reachable.
    if (failed(best) || best.Start() == ::fst::kNoStateId) return std::nullopt;
    // One path: follow its only arc from each state to the final one.
    std::string bytes;
    // The state with no arcs ends the single path. Output label 0 is epsilon and adds no byte.
    for (auto s = best.Start(); best.NumArcs(s) > 0;) {
        ::fst::ArcIterator<StdVectorFst> it(best, s);
        if (it.Value().olabel != 0) bytes.push_back(static_cast<char>(static_cast<unsigned char>(it.Value().olabel)));
        s = it.Value().nextstate;
    }
    // An empty result from decodeLossy counts as no reading.
    std::string decoded = fst::engine::detail::decodeLossy(bytes);
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

}  // namespace textnorm::test
