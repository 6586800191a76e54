#include "TextNorm/fst/grammar_impl.hpp"

#include <limits>

namespace textnorm::fst {

Grammar::Grammar() : impl_(std::make_unique<Impl>()) {}
Grammar::~Grammar() = default;
Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;

int32_t Grammar::addState() {
    impl_->changed();
    return impl_->fst.AddState();
}

void Grammar::reserveStates(int64_t count) { impl_->fst.ReserveStates(static_cast<int32_t>(count)); }

void Grammar::reserveArcs(int32_t state, int64_t count) { impl_->fst.ReserveArcs(state, static_cast<size_t>(count)); }

void Grammar::setStart(int32_t state) {
    impl_->changed();
    impl_->fst.SetStart(state);
}

void Grammar::setFinal(int32_t state, float weight) {
    impl_->changed();
    impl_->fst.SetFinal(state, ::fst::TropicalWeight(weight));
}

void Grammar::addArc(int32_t state, const GrammarArc& arc) {
    impl_->changed();
    auto& f = impl_->fst;
    const auto count = f.NumArcs(state);
    if (count > 0) {
        ::fst::ArcIterator<::fst::StdVectorFst> it(f, state);
        it.Seek(count - 1);
        if (it.Value().ilabel > arc.ilabel) impl_->inputSorted = false;
    }
    impl_->fst.AddArc(state, ::fst::StdArc(arc.ilabel, arc.olabel, ::fst::TropicalWeight(arc.weight), arc.nextState));
}

int32_t Grammar::numStates() const { return impl_->fst.NumStates(); }

std::optional<int32_t> Grammar::start() const {
    const auto s = impl_->fst.Start();
    if (s == ::fst::kNoStateId) return std::nullopt;
    return s;
}

std::optional<float> Grammar::finalWeight(int32_t state) const {
    const float w = impl_->fst.Final(state).Value();
    if (w == std::numeric_limits<float>::infinity()) return std::nullopt;
    return w;
}

std::vector<GrammarArc> Grammar::arcs(int32_t state) const {
    std::vector<GrammarArc> out;
    for (::fst::ArcIterator<::fst::StdVectorFst> it(impl_->fst, state); !it.Done(); it.Next()) {
        const auto& a = it.Value();
        out.push_back({a.ilabel, a.olabel, a.weight.Value(), a.nextstate});
    }
    return out;
}

}  // namespace textnorm::fst
