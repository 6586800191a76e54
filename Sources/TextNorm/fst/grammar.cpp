/*
 * Wraps a checked grammar image and answers state, start, final-weight and arc queries by reading
 * its view in place; the engine reads the same view directly.
 */
#include "TextNorm/fst/grammar.hpp"

#include <limits>

namespace textnorm::fst {

std::optional<Grammar> Grammar::fromImage(image::Block block, std::string& error) {
    // A block that fails the check never becomes a Grammar.
    if (!image::check(block, error)) return std::nullopt;
    return Grammar(std::move(block));
}

int32_t Grammar::numStates() const { return static_cast<int32_t>(view_.stateCount()); }

std::optional<int32_t> Grammar::start() const {
    // A negative stored start means the grammar has none, and engine::apply then rejects every
    // text.
    if (view_.header->start < 0) return std::nullopt;
    return view_.header->start;
}

std::optional<float> Grammar::finalWeight(int32_t state) const {
    const float w = view_.weights[view_.states[static_cast<std::size_t>(state)].finalWeight];
    // An infinite weight marks a state that is not final.
    if (w == std::numeric_limits<float>::infinity()) return std::nullopt;
    return w;
}

std::vector<GrammarArc> Grammar::arcs(int32_t state) const {
    const auto q = static_cast<std::size_t>(state);
    std::vector<GrammarArc> out;
    // The arcs of state q end where those of state q+1 begin.
    for (uint32_t a = view_.states[q].arcBegin; a < view_.states[q + 1].arcBegin; ++a) {
        const image::Arc& arc = view_.arcs[a];
        out.push_back({arc.ilabel, arc.olabel, view_.weights[arc.weight], static_cast<int32_t>(arc.next)});
    }
    return out;
}

uint64_t Grammar::storedProperties() const { return view_.header->properties; }

}  // namespace textnorm::fst
