#include "TextNorm/fst/engine.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "TextNorm/fst/best_path.hpp"
#include "TextNorm/fst/grammar_impl.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm::fst::engine {

// The grammar laid out for composition: every state's arcs in one array, and for every state the bytes
// that a path from it can read next, so the lattice never grows a state that cannot read the next
// input byte. Such a state could not reach a final state, and leaving it out (with the arcs into it)
// keeps every other state, arc and their order, hence the same best path and ties.
struct Index {
    struct State {
        uint32_t arcBegin;
        uint32_t inputBegin;  // the first arc that reads a byte (arcs ascend by input label)
        uint32_t arcEnd;
        float finalWeight;
    };
    struct Arc {
        int32_t ilabel;
        int32_t olabel;
        float weight;
        int32_t next;
    };
    std::vector<State> states;
    std::vector<Arc> arcs;
    std::vector<std::array<uint64_t, 4>> nextBytes;
    std::vector<uint8_t> canEnd;  // a path that reads nothing more reaches a final state
    bool inputSorted = true;

    bool alive(int32_t q, int label) const {
        const auto st = static_cast<std::size_t>(q);
        if (label < 0) return canEnd[st] != 0;
        return (nextBytes[st][static_cast<unsigned>(label) >> 6] >> (static_cast<unsigned>(label) & 63)) & 1;
    }
};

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

std::shared_ptr<const Index> buildIndex(const StdVectorFst& f, bool inputSorted) {
    auto index = std::make_shared<Index>();
    index->inputSorted = inputSorted;
    const auto n = static_cast<std::size_t>(f.NumStates());
    index->states.resize(n);
    index->nextBytes.assign(n, {});
    index->canEnd.assign(n, 0);
    bool anyEpsilon = false;
    for (std::size_t q = 0; q < n; ++q) {
        auto& st = index->states[q];
        const auto state = static_cast<int32_t>(q);
        st.arcBegin = static_cast<uint32_t>(index->arcs.size());
        st.inputBegin = st.arcBegin;
        st.finalWeight = f.Final(state).Value();
        index->canEnd[q] = st.finalWeight != kInfinity;
        for (::fst::ArcIterator<StdVectorFst> it(f, state); !it.Done(); it.Next()) {
            const StdArc& a = it.Value();
            index->arcs.push_back({a.ilabel, a.olabel, a.weight.Value(), a.nextstate});
            if (a.ilabel == 0) {
                anyEpsilon = true;
                if (inputSorted) st.inputBegin = static_cast<uint32_t>(index->arcs.size());
            } else if (a.ilabel > 0 && a.ilabel < 256) {
                index->nextBytes[q][static_cast<unsigned>(a.ilabel) >> 6] |= uint64_t{1} << (a.ilabel & 63);
            }
        }
        st.arcEnd = static_cast<uint32_t>(index->arcs.size());
    }
    // What a state can read next includes what the states it reaches by reading nothing can. Taken in
    // the post-order of a walk over those arcs, a state comes after the states it reaches, so one pass
    // settles a grammar without cycles of such arcs; with cycles, passes repeat until nothing grows
    // (the sets only grow, so that ends).
    const auto epsilonArcs = [&](std::size_t q, auto&& visit) {
        const auto& st = index->states[q];
        for (uint32_t a = st.arcBegin; a < st.arcEnd; ++a) {
            if (index->arcs[a].ilabel == 0) visit(static_cast<std::size_t>(index->arcs[a].next));
        }
    };
    std::vector<int32_t> order;
    if (anyEpsilon) {
        order.reserve(n);
        std::vector<uint8_t> seen(n, 0);
        std::vector<std::pair<int32_t, uint32_t>> stack;
        for (std::size_t root = 0; root < n; ++root) {
            if (seen[root]) continue;
            seen[root] = 1;
            stack.emplace_back(static_cast<int32_t>(root), index->states[root].arcBegin);
            while (!stack.empty()) {
                auto& [q, a] = stack.back();
                const auto& st = index->states[static_cast<std::size_t>(q)];
                while (a < st.arcEnd && (index->arcs[a].ilabel != 0 || seen[static_cast<std::size_t>(index->arcs[a].next)])) ++a;
                if (a == st.arcEnd) {
                    order.push_back(q);
                    stack.pop_back();
                    continue;
                }
                const auto next = static_cast<std::size_t>(index->arcs[a].next);
                seen[next] = 1;
                stack.emplace_back(static_cast<int32_t>(next), index->states[next].arcBegin);
            }
        }
    }
    for (bool grew = !order.empty(); grew;) {
        grew = false;
        for (const int32_t state : order) {
            const auto q = static_cast<std::size_t>(state);
            auto& into = index->nextBytes[q];
            epsilonArcs(q, [&](std::size_t to) {
                const auto& bytes = index->nextBytes[to];
                for (std::size_t w = 0; w < 4; ++w) {
                    const uint64_t merged = into[w] | bytes[w];
                    grew = grew || merged != into[w];
                    into[w] = merged;
                }
                if (index->canEnd[to] && !index->canEnd[q]) {
                    index->canEnd[q] = 1;
                    grew = true;
                }
            });
        }
    }
    return index;
}

std::shared_ptr<const Index> indexOf(const Grammar::Impl& grammar) {
    auto index = std::atomic_load(&grammar.index);
    if (index) return index;
    std::lock_guard<std::mutex> lock(grammar.indexMutex);
    index = std::atomic_load(&grammar.index);
    if (!index) {
        index = buildIndex(grammar.fst, grammar.inputSorted);
        std::atomic_store(&grammar.index, index);
    }
    return index;
}

// Grammar-state-indexed lookups for one input position, cleared in O(1) by bumping a generation.
struct PositionMap {
    struct Entry {
        uint32_t stamp;
        int32_t id;
    };
    std::vector<Entry> entries;
    uint32_t generation = 0;

    void reset(std::size_t grammarStates) {
        if (entries.size() < grammarStates) {
            entries.assign(grammarStates, {0, -1});
            generation = 0;
        }
        if (++generation == 0) {
            for (auto& e : entries) e.stamp = 0;
            generation = 1;
        }
    }
    int32_t find(int32_t q) const {
        const Entry& e = entries[static_cast<std::size_t>(q)];
        return e.stamp == generation ? e.id : -1;
    }
    void put(int32_t q, int32_t value) { entries[static_cast<std::size_t>(q)] = {generation, value}; }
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
bool compose(const Index& g, int32_t start, std::string_view text, Scratch& s) {
    const std::size_t grammarStates = g.states.size();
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

    const std::size_t length = text.size();
    const auto labelAt = [&](std::size_t position) {
        return position == length ? -1 : static_cast<int>(static_cast<unsigned char>(text[position]));
    };
    if (!g.alive(start, labelAt(0))) return true;
    addState(*here, s.layer, start);
    for (std::size_t position = 0; position <= length; ++position) {
        const bool atEnd = position == length;
        const int label = labelAt(position);
        const int nextLabel = atEnd ? -1 : labelAt(position + 1);
        for (std::size_t k = 0; k < s.layer.size(); ++k) {
            if (s.grammarState.size() > kMaxLatticeStates) return false;
            const int32_t id = s.layer[k];
            const Index::State& st = g.states[static_cast<std::size_t>(s.grammarState[static_cast<std::size_t>(id)])];
            if (atEnd) s.finalWeight[static_cast<std::size_t>(id)] = st.finalWeight;
            s.arcBegin[static_cast<std::size_t>(id)] = static_cast<uint32_t>(s.arcs.size());
            const Index::Arc* const first = g.arcs.data() + st.arcBegin;
            const Index::Arc* const last = g.arcs.data() + st.arcEnd;
            const Index::Arc* const inputs = g.arcs.data() + st.inputBegin;
            const auto follow = [&](const Index::Arc* a) {
                if (a->ilabel == 0) {
                    if (g.alive(a->next, label)) s.arcs.push_back({a->olabel, a->weight, addState(*here, s.layer, a->next)});
                } else if (g.alive(a->next, nextLabel)) {
                    s.arcs.push_back({a->olabel, a->weight, addState(*next, s.nextLayer, a->next)});
                }
            };
            if (g.inputSorted) {
                // Arcs ascend by input label: the ones that read nothing, then binary search for the byte.
                for (const Index::Arc* a = first; a != inputs; ++a) follow(a);
                if (!atEnd) {
                    const Index::Arc* a =
                        std::lower_bound(inputs, last, label, [](const Index::Arc& arc, int l) { return arc.ilabel < l; });
                    for (; a != last && a->ilabel == label; ++a) follow(a);
                }
            } else {
                for (const Index::Arc* a = first; a != last; ++a) {
                    if (a->ilabel == 0 || a->ilabel == label) follow(a);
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

std::optional<std::string> applyWith(const Index& g, int32_t start, std::string_view text, Scratch& s) {
    if (!compose(g, start, text, s)) return std::nullopt;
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
    const auto index = indexOf(g);
    thread_local Scratch s;
    auto result = applyWith(*index, g.fst.Start(), text, s);
    if (s.latticeBytes() > kKeptLatticeBytes) s = Scratch{};
    return result;
}

}  // namespace textnorm::fst::engine
