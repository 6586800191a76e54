/*
 * Runs continuous integrate-and-fire over encoder rows. It adds each row's weight to a running
 * total and the weighted row to a running vector, and emits the vector when the total reaches
 * cifThreshold, noting the row index. The part of the weight past the threshold starts the next
 * vector from that same row. One extra step with the tail weight over a zero row can release a
 * final token.
 */
#include "Vocalith/ASR/Paraformer/ParaformerCif.hpp"

#include <stdexcept>

#include "Vocalith/ASR/Paraformer/ParaformerConfig.hpp"

namespace vocalith {

ParaformerCif::FiredTokens ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                         const std::vector<float>& alphas) {
    const std::size_t frames = encRows.size();
    // With no rows the width falls back to encoderDim; only the 0.45 tail step runs, and it fires
    // nothing.
    const std::size_t dim = frames == 0 ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows[0].size();
    if (alphas.size() < frames) throw std::invalid_argument("integrate-and-fire needs one weight per row");
    for (const auto& row : encRows) {
        if (row.size() < dim) throw std::invalid_argument("integrate-and-fire rows differ in width");
    }
    FiredTokens fired;
    const std::vector<float> zeros(dim, 0.0f);
    float accumulated = 0;
    std::vector<float> vector(dim, 0.0f);
    // The extra pass at i == frames is the tail step.
    for (std::size_t i = 0; i <= frames; ++i) {
        const float weight = i < frames ? alphas[i] : ParaformerConfig::cifTailThreshold;
        const std::vector<float>& row = i < frames ? encRows[i] : zeros;
        accumulated += weight;
        if (accumulated < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < dim; ++d) vector[d] += weight * row[d];
            continue;
        }
        // Worked example: a total of 0.7 plus weight 0.5 makes 1.2, so 0.3 of the row completes
        // this token and 0.2 starts the next; at most one token fires per row.
        const float remainder = accumulated - ParaformerConfig::cifThreshold;
        const float completing = weight - remainder;
        for (std::size_t d = 0; d < dim; ++d) vector[d] += completing * row[d];
        fired.embeds.push_back(vector);
        // A token fired by the tail step is recorded at index frames, one past the last row.
        fired.fireFrames.push_back(static_cast<int64_t>(i));
        for (std::size_t d = 0; d < dim; ++d) vector[d] = remainder * row[d];
        accumulated = remainder;
    }
    return fired;
}

}  // namespace vocalith
