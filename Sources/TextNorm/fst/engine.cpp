#include "TextNorm/fst/engine.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "TextNorm/fst/best_path.hpp"
#include "TextNorm/lib/text.hpp"

namespace textnorm::fst::engine {

namespace {

using detail::bestPath;
using detail::kInfinity;

// Bounds the memory a single call may take; real inputs stay far below.
constexpr std::size_t kMaxLatticeStates = std::size_t{1} << 22;

struct LatticeArc {
    int32_t olabel;
    float weight;
    int32_t next;
};

// The lattice states of one input position, by grammar state: an open-addressing table that the next
// position empties in O(1) by moving to a new generation. It grows with the positions' layers, not with
// the grammar, so a first call touches little fresh memory.
class PositionMap {
public:
    void reset() {
        used_ = 0;
        if (entries_.empty()) resize(6);
        if (++generation_ == 0) {
            for (auto& e : entries_) e.stamp = 0;
            generation_ = 1;
        }
    }
    int32_t find(uint32_t q) const {
        for (std::size_t i = slotOf(q);; i = (i + 1) & mask()) {
            const Entry& e = entries_[i];
            if (e.stamp != generation_) return -1;
            if (e.state == q) return e.id;
        }
    }
    // q must not be in the table yet.
    void put(uint32_t q, int32_t id) {
        if ((used_ + 1) * 2 > entries_.size()) {
            std::vector<Entry> old = std::move(entries_);
            resize(bits_ + 1);
            for (const Entry& e : old) {
                if (e.stamp == generation_) insert(e.state, e.id);
            }
        }
        insert(q, id);
    }
    std::size_t bytes() const { return entries_.capacity() * sizeof(Entry); }

private:
    struct Entry {
        uint32_t stamp;
        uint32_t state;
        int32_t id;
    };

    std::size_t mask() const { return entries_.size() - 1; }
    // Fibonacci hashing: the high bits of the product spread neighbouring states apart.
    std::size_t slotOf(uint32_t q) const { return (q * 2654435769u) >> (32 - bits_); }
    void resize(unsigned bits) {
        bits_ = bits;
        entries_.assign(std::size_t{1} << bits, Entry{0, 0, -1});
    }
    void insert(uint32_t q, int32_t id) {
        std::size_t i = slotOf(q);
        while (entries_[i].stamp == generation_) i = (i + 1) & mask();
        entries_[i] = {generation_, q, id};
        ++used_;
    }

    std::vector<Entry> entries_;
    unsigned bits_ = 0;
    uint32_t generation_ = 0;
    std::size_t used_ = 0;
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
               (arcBegin.capacity() + arcEnd.capacity()) * sizeof(uint32_t) + arcs.capacity() * sizeof(LatticeArc) +
               maps[0].bytes() + maps[1].bytes();
    }
};

// What a thread keeps between calls. Sentences stay far below; one long hostile input grows the lattice
// to hundreds of megabytes, which the thread gives back rather than holding until it ends.
constexpr std::size_t kKeptLatticeBytes = std::size_t{16} << 20;

// The linear input composed with the grammar: state (position, grammar state), built position by
// position. A grammar state that cannot read the next input byte (or end, at the end) never enters:
// it could not reach a final state, and leaving it out (with the arcs into it) keeps every other
// state, arc and their order, hence the same best path and ties. Returns false when the lattice would
// grow past its bound.
bool compose(const image::View& g, uint32_t start, std::string_view text, Scratch& s) {
    s.grammarState.clear();
    s.finalWeight.clear();
    s.arcBegin.clear();
    s.arcEnd.clear();
    s.arcs.clear();
    s.layer.clear();
    s.nextLayer.clear();
    PositionMap* here = &s.maps[0];
    PositionMap* next = &s.maps[1];
    here->reset();
    next->reset();

    const auto addState = [&](PositionMap& map, std::vector<int32_t>& list, uint32_t q) {
        int32_t id = map.find(q);
        if (id >= 0) return id;
        id = static_cast<int32_t>(s.grammarState.size());
        map.put(q, id);
        s.grammarState.push_back(static_cast<int32_t>(q));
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
            const image::State* const st = g.states + s.grammarState[static_cast<std::size_t>(id)];
            if (atEnd) s.finalWeight[static_cast<std::size_t>(id)] = g.weights[st->finalWeight];
            s.arcBegin[static_cast<std::size_t>(id)] = static_cast<uint32_t>(s.arcs.size());
            const image::Arc* const first = g.arcs + st->arcBegin;
            const image::Arc* const last = g.arcs + st[1].arcBegin;
            const auto follow = [&](const image::Arc* a) {
                if (a->ilabel == 0) {
                    if (g.alive(a->next, label)) {
                        s.arcs.push_back({a->olabel, g.weights[a->weight], addState(*here, s.layer, a->next)});
                    }
                } else if (g.alive(a->next, nextLabel)) {
                    s.arcs.push_back({a->olabel, g.weights[a->weight], addState(*next, s.nextLayer, a->next)});
                }
            };
            if (g.inputSorted()) {
                // Arcs ascend by input label: the ones that read nothing, then binary search for the byte.
                const image::Arc* inputs = first;
                for (; inputs != last && inputs->ilabel == 0; ++inputs) follow(inputs);
                if (!atEnd) {
                    const image::Arc* a =
                        std::lower_bound(inputs, last, label, [](const image::Arc& arc, int l) { return arc.ilabel < l; });
                    for (; a != last && a->ilabel == label; ++a) follow(a);
                }
            } else {
                for (const image::Arc* a = first; a != last; ++a) {
                    if (a->ilabel == 0 || a->ilabel == label) follow(a);
                }
            }
            s.arcEnd[static_cast<std::size_t>(id)] = static_cast<uint32_t>(s.arcs.size());
        }
        std::swap(s.layer, s.nextLayer);
        s.nextLayer.clear();
        std::swap(here, next);
        next->reset();
        if (s.layer.empty()) break;
    }
    return true;
}

std::optional<std::string> applyWith(const image::View& g, uint32_t start, std::string_view text, Scratch& s) {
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
    const auto start = grammar.start();
    if (!start) return std::nullopt;
    thread_local Scratch s;
    auto result = applyWith(grammar.view(), static_cast<uint32_t>(*start), text, s);
    if (s.latticeBytes() > kKeptLatticeBytes) s = Scratch{};
    return result;
}

}  // namespace textnorm::fst::engine
