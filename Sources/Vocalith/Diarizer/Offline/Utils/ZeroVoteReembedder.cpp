/*
 * Supports re-embedding of unclaimed speech. detectRuns finds stretches of consecutive frames that
 * count one speaker but have no cluster votes, and assignment picks the centroid with the highest
 * cosine similarity to an embedding of such a stretch. Both functions are stateless.
 */
#include "Vocalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {

std::vector<std::pair<int, int>> ZeroVoteReembedder::detectRuns(const std::vector<int>& speakerCountPerFrame,
                                                                 const std::vector<std::vector<double>>& activationSums,
                                                                 double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<int, int>> runs;
    // A non-positive or NaN frame length yields no runs.
    if (!(frameDuration > 0)) return runs;
    const size_t n = std::min(speakerCountPerFrame.size(), activationSums.size());
    // A run is kept only if it lasts at least minDurationSeconds; with 0.02 s frames and 0.5 s, 25
    // frames are needed.
    auto keep = [&](size_t start, size_t end) {
        if (frameDuration * static_cast<double>(end - start) >= minDurationSeconds) {
            runs.emplace_back(static_cast<int>(start), static_cast<int>(end));
        }
    };
    std::optional<size_t> open;
    for (size_t frame = 0; frame < n; ++frame) {
        const auto& row = activationSums[frame];
        // A frame qualifies when its count is exactly one and every cluster's activation sum is
        // zero; an empty row also qualifies.
        const bool zeroVote = speakerCountPerFrame[frame] == 1 &&
                              std::all_of(row.begin(), row.end(), [](double sum) { return sum == 0; });
        if (zeroVote) {
            if (!open) open = frame;
        } else if (open) {
            keep(*open, frame);
            open.reset();
        }
    }
    // A run still open at the end closes at n.
    if (open) keep(*open, n);
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
    // Returns nothing for empty inputs, non-finite embedding values, a centroid of a different
    // length, or a non-finite cosine such as one from a zero-norm vector.
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double value) { return std::isfinite(value); })) {
        return std::nullopt;
    }
    double embeddingSquared = 0;
    for (double value : embedding) embeddingSquared += value * value;

    Assignment result;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < centroids.size(); ++c) {
        const auto& centroid = centroids[c];
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, centroidSquared = 0;
        for (size_t k = 0; k < centroid.size(); ++k) {
            dot += embedding[k] * centroid[k];
            centroidSquared += centroid[k] * centroid[k];
        }
        const double cosine = dot / std::sqrt(embeddingSquared * centroidSquared);
        if (!std::isfinite(cosine)) return std::nullopt;
        result.cosines.push_back(cosine);
        // The strict comparison keeps the earliest centroid on ties; cosines holds one value per
        // centroid, in centroid order.
        if (cosine > best) {
            best = cosine;
            result.bestIndex = static_cast<int>(c);
        }
    }
    return result;
}

}  // namespace vocalith
