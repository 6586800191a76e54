#pragma once

// A compiled grammar held in memory. This header stays free of OpenFst so that code built as C++20
// can hold grammars; only the engine's own sources (built as C++17) see the transducer inside.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace textnorm::fst {

struct GrammarArc {
    int32_t ilabel = 0;
    int32_t olabel = 0;
    float weight = 0.0f;
    int32_t nextState = 0;
};

// Built once, then only read, by any number of threads at the same time.
class Grammar {
public:
    Grammar();
    ~Grammar();
    Grammar(Grammar&&) noexcept;
    Grammar& operator=(Grammar&&) noexcept;
    Grammar(const Grammar&) = delete;
    Grammar& operator=(const Grammar&) = delete;

    int32_t addState();
    void reserveStates(int64_t count);
    void reserveArcs(int32_t state, int64_t count);
    void setStart(int32_t state);
    void setFinal(int32_t state, float weight);
    // Arcs keep the order in which they are added.
    void addArc(int32_t state, const GrammarArc& arc);
    void setStoredProperties(uint64_t properties) { storedProperties_ = properties; }

    int32_t numStates() const;
    std::optional<int32_t> start() const;
    // Absent for a state that is not final.
    std::optional<float> finalWeight(int32_t state) const;
    std::vector<GrammarArc> arcs(int32_t state) const;
    uint64_t storedProperties() const { return storedProperties_; }

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
    uint64_t storedProperties_ = 0;
};

}  // namespace textnorm::fst
