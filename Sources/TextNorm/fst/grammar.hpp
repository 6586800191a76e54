#pragma once

// A compiled grammar held in memory, in the form the engine reads in place (grammar_image.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TextNorm/fst/grammar_image.hpp"

namespace textnorm::fst {

struct GrammarArc {
    int32_t ilabel = 0;
    int32_t olabel = 0;
    float weight = 0.0f;
    int32_t nextState = 0;
};

// Made once, then only read, by any number of threads at the same time.
class Grammar {
public:
    // Takes an image if it has the structure the engine relies on; otherwise absent, with the reason.
    static std::optional<Grammar> fromImage(image::Block block, std::string& error);

    int32_t numStates() const;
    std::optional<int32_t> start() const;
    // Absent for a state that is not final.
    std::optional<float> finalWeight(int32_t state) const;
    // In file order.
    std::vector<GrammarArc> arcs(int32_t state) const;
    uint64_t storedProperties() const;

    const image::View& view() const { return view_; }

private:
    explicit Grammar(image::Block block) : block_(std::move(block)), view_(image::view(block_)) {}

    image::Block block_;
    image::View view_;
};

}  // namespace textnorm::fst
