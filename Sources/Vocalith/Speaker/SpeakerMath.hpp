#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace vocalith {

// The number of a speaker id: the whole text is an optional sign and one or more decimal digits that
// fit in 64 signed bits ("7", "+7" and "007" are 7); names, UUID texts and the empty text have none.
std::optional<int64_t> speakerIdNumber(std::string_view id);

// n + 1, or n itself for the largest value, which leaves no next number.
int64_t numberAfter(int64_t n);

// Sum of squares: an embedding's energy.
float embeddingEnergy(const std::vector<float>& embedding);

// An embedding carries a voice when its energy is above 0.01 (an L2 norm above 0.1). A non-finite energy
// counts as none: a NaN or infinity would poison every mean it joined.
bool hasVoiceEnergy(const std::vector<float>& embedding);

// Normalised alpha·old + (1 − alpha)·fresh; the two must have the same length.
std::vector<float> normalizedBlend(const std::vector<float>& old, const std::vector<float>& fresh, float alpha);

// Normalised element-wise mean of the embeddings as long as the first one (others are skipped); none when
// there are none or the first is empty.
template <typename Range, typename EmbeddingOf>
std::optional<std::vector<float>> normalizedMeanOfLeadingLength(const Range& items, EmbeddingOf embeddingOf) {
    if (items.begin() == items.end()) return std::nullopt;
    const std::vector<float>& first = embeddingOf(*items.begin());
    if (first.empty()) return std::nullopt;
    const size_t dimension = first.size();
    std::vector<float> sum(dimension, 0.0f);
    size_t count = 0;
    for (const auto& item : items) {
        const std::vector<float>& embedding = embeddingOf(item);
        if (embedding.size() != dimension) continue;
        for (size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
        ++count;
    }
    const float scale = 1.0f / static_cast<float>(count);
    for (float& value : sum) value *= scale;
    return VDSPOperations::l2Normalize(sum);
}

}  // namespace vocalith
