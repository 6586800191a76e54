/*
 * Wraps OpenFst operations on StdVectorFst as value-returning functions over bytes, where a label
 * is the byte value and label 0 is epsilon. Operands are copied before any in-place OpenFst call,
 * so the inputs stay unchanged, and each result goes through check, which throws
 * std::runtime_error when OpenFst has set its error property. The optimize, delayLeadingOutput and
 * finish functions prepare grammars for composition and shipping.
 */
#include "TextNorm/grammars/builder.hpp"

#include <stdexcept>

namespace textnorm::grammars {

using ::fst::StdArc;
using Weight = ::fst::TropicalWeight;

void check(const Fst& f, const char* operation) {
    // The second argument false reads the stored error bit without computing properties.
    if (f.Properties(::fst::kError, false) != 0) throw std::runtime_error(std::string("OpenFst failed in ") + operation);
}

// Builds a single chain of states with one arc per byte position, placing the weight only on the
// final state. cross("ab", "x") gives arcs a:x and b:ε. Two empty strings give a single start
// state that is also final.
Fst cross(std::string_view in, std::string_view out, float weight) {
    Fst f;
    auto state = f.AddState();
    f.SetStart(state);
    const std::size_t n = in.size() > out.size() ? in.size() : out.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The cast to unsigned char keeps bytes 128 to 255 as positive labels.
        const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        const auto next = f.AddState();
        f.AddArc(state, StdArc(il, ol, Weight::One(), next));
        state = next;
    }
    f.SetFinal(state, Weight(weight));
    return f;
}

Fst accept(std::string_view text, float weight) { return cross(text, text, weight); }

Fst byteSet(const std::vector<unsigned char>& bytes) {
    Fst f;
    const auto s = f.AddState();
    const auto e = f.AddState();
    f.SetStart(s);
    f.SetFinal(e, Weight::One());
    for (const unsigned char b : bytes) {
        // Byte 0 is skipped, because label 0 would be an epsilon.
        if (b != 0) f.AddArc(s, StdArc(b, b, Weight::One(), e));
    }
    return f;
}

Fst anyByteExcept(std::string_view excluded) {
    std::vector<unsigned char> bytes;
    for (int b = 1; b < 256; ++b) {
        if (excluded.find(static_cast<char>(b)) == std::string_view::npos) bytes.push_back(static_cast<unsigned char>(b));
    }
    return byteSet(bytes);
}

// Each byte of `bytes` becomes its own one-byte rewrite to the whole of `out`.
Fst bytesTo(std::string_view bytes, std::string_view out) {
    std::vector<Fst> parts;
    for (const char b : bytes) parts.push_back(cross(std::string(1, b), out));
    return unite(parts);
}

Fst unite(const std::vector<Fst>& parts) {
    Fst f;
    // An empty list gives a transducer with no states and no start, which accepts nothing.
    if (parts.empty()) return f;
    f = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) ::fst::Union(&f, parts[i]);
    check(f, "Union");
    return f;
}

Fst concat(const std::vector<Fst>& parts) {
    // Starting from the empty string makes concat({}) accept only the empty string.
    Fst f = accept("");
    for (const auto& p : parts) ::fst::Concat(&f, p);
    check(f, "Concat");
    return f;
}

Fst star(const Fst& f) {
    Fst out = f;
    ::fst::Closure(&out, ::fst::CLOSURE_STAR);
    check(out, "Closure");
    return out;
}

Fst plus(const Fst& f) {
    Fst out = f;
    ::fst::Closure(&out, ::fst::CLOSURE_PLUS);
    check(out, "Closure");
    return out;
}

Fst optional(const Fst& f) { return unite({f, accept("")}); }

Fst weighted(Fst f, float weight) {
    for (::fst::StateIterator<Fst> it(f); !it.Done(); it.Next()) {
        const auto s = it.Value();
        const auto w = f.Final(s);
        // Only final states are changed: Times in the tropical semiring adds `weight` to each
        // final weight, so every complete path gains it once.
        if (w != Weight::Zero()) f.SetFinal(s, ::fst::Times(w, Weight(weight)));
    }
    return f;
}

Fst compose(const Fst& first, const Fst& second) {
    Fst a = first;
    Fst b = second;
    ::fst::ArcSort(&a, ::fst::OLabelCompare<StdArc>());
    ::fst::ArcSort(&b, ::fst::ILabelCompare<StdArc>());
    Fst out;
    ::fst::Compose(a, b, &out);
    check(out, "Compose");
    return out;
}

Fst difference(const Fst& first, const Fst& second) {
    Fst a = first;
    Fst b = second;
    ::fst::RmEpsilon(&b);
    check(b, "RmEpsilon");
    Fst deterministic;
    ::fst::Determinize(b, &deterministic);
    check(deterministic, "Determinize");
    ::fst::ArcSort(&a, ::fst::OLabelCompare<StdArc>());
    ::fst::ArcSort(&deterministic, ::fst::ILabelCompare<StdArc>());
    Fst out;
    ::fst::Difference(a, deterministic, &out);
    check(out, "Difference");
    return out;
}

Fst optimize(const Fst& f) {
    Fst out = f;
    ::fst::RmEpsilon(&out);
    check(out, "RmEpsilon");
    ::fst::EncodeMapper<StdArc> mapper(::fst::kEncodeLabels | ::fst::kEncodeWeights, ::fst::ENCODE);
    ::fst::Encode(&out, &mapper);
    check(out, "Encode");
    Fst det;
    ::fst::Determinize(out, &det);
    check(det, "Determinize");
    ::fst::Minimize(&det);
    check(det, "Minimize");
    ::fst::Decode(&det, mapper);
    check(det, "Decode");
    return det;
}

Fst delayLeadingOutput(const Fst& f) {
    Fst in = f;
    ::fst::RmEpsilon(&in);
    check(in, "RmEpsilon");
    const auto oldStart = in.Start();
    if (oldStart == ::fst::kNoStateId) return in;
    Fst out = in;
    const auto start = out.AddState();
    out.SetStart(start);

    struct Walk {
        StdArc::StateId state;
        std::vector<int> outputs;
        Weight weight;
    };
    // Walks depth first from the old start along arcs that read nothing, carrying the outputs and
    // weight gathered so far. Cycles among those arcs never end the walk, so the cap turns them
    // into an error.
    std::vector<Walk> stack{{oldStart, {}, Weight::One()}};
    std::size_t expanded = 0;
    while (!stack.empty()) {
        const Walk walk = stack.back();
        stack.pop_back();
        if (++expanded > 100000) throw std::runtime_error("delayLeadingOutput: too many output-only paths");
        if (in.Final(walk.state) != Weight::Zero()) {
            // Accepts without input: keep the output-only path as it is.
            auto state = start;
            for (const int label : walk.outputs) {
                const auto next = out.AddState();
                out.AddArc(state, StdArc(0, label, Weight::One(), next));
                state = next;
            }
            out.SetFinal(state, ::fst::Times(walk.weight, in.Final(walk.state)));
        }
        for (::fst::ArcIterator<Fst> it(in, walk.state); !it.Done(); it.Next()) {
            const StdArc& arc = it.Value();
            if (arc.ilabel == 0) {
                Walk next{arc.nextstate, walk.outputs, ::fst::Times(walk.weight, arc.weight)};
                if (arc.olabel != 0) next.outputs.push_back(arc.olabel);
                stack.push_back(std::move(next));
                continue;
            }
            std::vector<int> outputs = walk.outputs;
            if (arc.olabel != 0) outputs.push_back(arc.olabel);
            const Weight weight = ::fst::Times(walk.weight, arc.weight);
            if (outputs.size() <= 1) {
                out.AddArc(start, StdArc(arc.ilabel, outputs.empty() ? 0 : outputs[0], weight, arc.nextstate));
                continue;
            }
            // With two or more outputs, the arc that reads the byte writes the first one. The rest
            // follow on arcs that read nothing and end in the original next state: outputs x, y, z
            // give a:x, then ε:y, then ε:z.
            auto state = out.AddState();
            out.AddArc(start, StdArc(arc.ilabel, outputs[0], weight, state));
            for (std::size_t i = 1; i < outputs.size(); ++i) {
                const auto next = i + 1 == outputs.size() ? arc.nextstate : out.AddState();
                out.AddArc(state, StdArc(0, outputs[i], Weight::One(), next));
                state = next;
            }
        }
    }
    ::fst::Connect(&out);
    check(out, "Connect");
    return out;
}

Fst finish(const Fst& f) {
    Fst out = f;
    ::fst::RmEpsilon(&out);
    check(out, "RmEpsilon");
    ::fst::Connect(&out);
    check(out, "Connect");
    ::fst::ArcSort(&out, ::fst::ILabelCompare<StdArc>());
    check(out, "ArcSort");
    return out;
}

}  // namespace textnorm::grammars
