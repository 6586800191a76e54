#include "TextNorm/fst/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "TextNorm/fst/best_path.hpp"
#include "TextNorm/fst/grammar_impl.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm::fst::engine {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;
using detail::bestPath;
using detail::kInfinity;

// Bounds the memory a single call may take; real inputs stay far below.
constexpr std::size_t kMaxLatticeStates = std::size_t{1} << 22;

struct LatticeArc {
    int32_t olabel;
    float weight;
    int32_t next;
};

// Grammar-state-indexed lookups for one input position, cleared in O(1) by bumping a generation.
struct PositionMap {
    std::vector<uint32_t> stamp;
    std::vector<int32_t> id;
    uint32_t generation = 0;

    void reset(std::size_t grammarStates) {
        if (stamp.size() < grammarStates) {
            stamp.assign(grammarStates, 0);
            id.assign(grammarStates, -1);
            generation = 0;
        }
        if (++generation == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            generation = 1;
        }
    }
    int32_t find(int32_t q) const { return stamp[static_cast<std::size_t>(q)] == generation ? id[static_cast<std::size_t>(q)] : -1; }
    void put(int32_t q, int32_t value) {
        stamp[static_cast<std::size_t>(q)] = generation;
        id[static_cast<std::size_t>(q)] = value;
    }
};

// Reused by every call on the same thread, so a call allocates only when it needs more than before.
struct Scratch {
    PositionMap maps[2];
    std::vector<int32_t> grammarState;
    std::vector<float> finalWeight;
    std::vector<uint32_t> arcBegin;
    std::vector<uint32_t> arcEnd;
    std::vector<LatticeArc> arcs;
    std::vector<int32_t> layer;
    std::vector<int32_t> nextLayer;

    std::size_t latticeBytes() const {
        return grammarState.capacity() * sizeof(int32_t) + finalWeight.capacity() * sizeof(float) +
               (arcBegin.capacity() + arcEnd.capacity()) * sizeof(uint32_t) + arcs.capacity() * sizeof(LatticeArc);
    }
};

// What a thread keeps between calls. Sentences stay far below; one long hostile input grows the lattice
// to hundreds of megabytes, which the thread gives back rather than holding until it ends.
constexpr std::size_t kKeptLatticeBytes = std::size_t{16} << 20;

// The linear input composed with the grammar: state (position, grammar state), built position by
// position. Returns false when the lattice would grow past its bound.
bool compose(const Grammar::Impl& grammar, std::string_view text, Scratch& s) {
    const StdVectorFst& g = grammar.fst;
    const auto grammarStates = static_cast<std::size_t>(g.NumStates());
    s.grammarState.clear();
    s.finalWeight.clear();
    s.arcBegin.clear();
    s.arcEnd.clear();
    s.arcs.clear();
    s.layer.clear();
    s.nextLayer.clear();
    PositionMap* here = &s.maps[0];
    PositionMap* next = &s.maps[1];
    here->reset(grammarStates);
    next->reset(grammarStates);

    const auto addState = [&](PositionMap& map, std::vector<int32_t>& list, int32_t q) {
        int32_t id = map.find(q);
        if (id >= 0) return id;
        id = static_cast<int32_t>(s.grammarState.size());
        map.put(q, id);
        s.grammarState.push_back(q);
        s.finalWeight.push_back(kInfinity);
        s.arcBegin.push_back(0);
        s.arcEnd.push_back(0);
        list.push_back(id);
        return id;
    };

    addState(*here, s.layer, g.Start());
    const std::size_t length = text.size();
    for (std::size_t position = 0; position <= length; ++position) {
        const bool atEnd = position == length;
        const int label = atEnd ? -1 : static_cast<unsigned char>(text[position]);
        for (std::size_t k = 0; k < s.layer.size(); ++k) {
            if (s.grammarState.size() > kMaxLatticeStates) return false;
            const int32_t id = s.layer[k];
            const int32_t q = s.grammarState[static_cast<std::size_t>(id)];
            if (atEnd) s.finalWeight[static_cast<std::size_t>(id)] = g.Final(q).Value();
            s.arcBegin[static_cast<std::size_t>(id)] = static_cast<uint32_t>(s.arcs.size());
            const auto count = g.NumArcs(q);
            if (count > 0) {
                ::fst::ArcIterator<StdVectorFst> it(g, q);
                const StdArc* first = &it.Value();
                const StdArc* last = first + count;
                if (grammar.inputSorted) {
                    const StdArc* a = first;
                    for (; a != last && a->ilabel == 0; ++a) {
                        s.arcs.push_back({a->olabel, a->weight.Value(), addState(*here, s.layer, a->nextstate)});
                    }
                    if (!atEnd) {
                        a = std::lower_bound(a, last, label, [](const StdArc& arc, int l) { return arc.ilabel < l; });
                        for (; a != last && a->ilabel == label; ++a) {
                            s.arcs.push_back({a->olabel, a->weight.Value(), addState(*next, s.nextLayer, a->nextstate)});
                        }
                    }
                } else {
                    for (const StdArc* a = first; a != last; ++a) {
                        if (a->ilabel == 0) {
                            s.arcs.push_back({a->olabel, a->weight.Value(), addState(*here, s.layer, a->nextstate)});
                        } else if (a->ilabel == label) {
                            s.arcs.push_back({a->olabel, a->weight.Value(), addState(*next, s.nextLayer, a->nextstate)});
                        }
                    }
                }
            }
            s.arcEnd[static_cast<std::size_t>(id)] = static_cast<uint32_t>(s.arcs.size());
        }
        std::swap(s.layer, s.nextLayer);
        s.nextLayer.clear();
        std::swap(here, next);
        next->reset(grammarStates);
        if (s.layer.empty()) break;
    }
    return true;
}

std::optional<std::string> applyWith(const Grammar::Impl& g, std::string_view text, Scratch& s) {
    if (!compose(g, text, s)) return std::nullopt;
    const std::size_t n = s.grammarState.size();

    // Trim: keep the states from which a final state can be reached (all were reached from the start).
    std::vector<char> useful(n, 0);
    {
        std::vector<uint32_t> reverseBegin(n + 1, 0);
        for (std::size_t from = 0; from < n; ++from) {
            for (uint32_t a = s.arcBegin[from]; a < s.arcEnd[from]; ++a) ++reverseBegin[static_cast<std::size_t>(s.arcs[a].next) + 1];
        }
        for (std::size_t i = 0; i < n; ++i) reverseBegin[i + 1] += reverseBegin[i];
        std::vector<int32_t> reverseSource(reverseBegin[n]);
        std::vector<uint32_t> fill(reverseBegin.begin(), reverseBegin.end() - 1);
        for (std::size_t from = 0; from < n; ++from) {
            for (uint32_t a = s.arcBegin[from]; a < s.arcEnd[from]; ++a) {
                reverseSource[fill[static_cast<std::size_t>(s.arcs[a].next)]++] = static_cast<int32_t>(from);
            }
        }
        std::vector<int32_t> work;
        for (std::size_t i = 0; i < n; ++i) {
            if (s.finalWeight[i] != kInfinity) {
                useful[i] = 1;
                work.push_back(static_cast<int32_t>(i));
            }
        }
        while (!work.empty()) {
            const auto state = static_cast<std::size_t>(work.back());
            work.pop_back();
            for (uint32_t r = reverseBegin[state]; r < reverseBegin[state + 1]; ++r) {
                const auto source = static_cast<std::size_t>(reverseSource[r]);
                if (!useful[source]) {
                    useful[source] = 1;
                    work.push_back(static_cast<int32_t>(source));
                }
            }
        }
    }
    return bestPath(n, useful, s.finalWeight, [&](int32_t state, auto&& visit) {
        const auto st = static_cast<std::size_t>(state);
        for (uint32_t a = s.arcBegin[st]; a < s.arcEnd[st]; ++a) visit(s.arcs[a].olabel, s.arcs[a].weight, s.arcs[a].next);
    });
}

}  // namespace

std::optional<std::string> apply(const Grammar& grammar, std::string_view text) {
    const Grammar::Impl& g = grammar.impl();
    if (g.fst.Start() == ::fst::kNoStateId) return std::nullopt;
    thread_local Scratch s;
    auto result = applyWith(g, text, s);
    if (s.latticeBytes() > kKeptLatticeBytes) s = Scratch{};
    return result;
}

}  // namespace textnorm::fst::engine
