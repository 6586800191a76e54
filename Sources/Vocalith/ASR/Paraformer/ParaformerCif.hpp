#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

namespace ParaformerCif {

struct FiredTokens {
    std::vector<std::vector<float>> embeds;
    std::vector<int64_t> fireFrames;
};

// Continuous integrate-and-fire over the rows with one weight per row, then a tail step of weight 0.45 over
// a zero row. Every row must hold at least as many values as the first; the weights at least one per row.
FiredTokens integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                           const std::vector<float>& alphas);

}  // namespace ParaformerCif

}  // namespace vocalith
