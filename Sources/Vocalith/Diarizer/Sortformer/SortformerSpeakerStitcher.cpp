/*
 * Matches a new window's speaker slots to the already merged speakers by comparing their per-frame
 * activities over the first `frames` overlapping frames. Both buffers are frame-major, with N
 * values per frame. It builds an N×N score matrix of dot products, tries every permutation
 * recursively, and inverts the best one so that the index is the window speaker.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerSpeakerStitcher.hpp"

#include <functional>
#include <limits>
#include <numeric>
#include <utility>

namespace vocalith {

std::vector<std::int64_t> SortformerSpeakerStitcher::alignment(const std::vector<float>& global,
                                                               const std::vector<float>& window, std::int64_t frames,
                                                               std::int64_t numSpeakers) {
    const std::int64_t N = numSpeakers;
    std::vector<std::int64_t> identity(static_cast<std::size_t>(std::max<std::int64_t>(N, 0)));
    std::iota(identity.begin(), identity.end(), 0);
    // Every permutation is searched; more speakers than a model has would make that search unbounded.
    constexpr std::int64_t maxSpeakers = 8;
    // Returns the identity for an empty overlap, a non-positive N, or more than 8 speakers (8! =
    // 40320 permutations).
    if (frames < 1 || N <= 0 || N > maxSpeakers) return identity;
    // Each buffer must hold at least frames × N values; otherwise the alignment falls back to the
    // identity.
    if (global.size() / static_cast<std::size_t>(N) < static_cast<std::size_t>(frames) ||
        window.size() / static_cast<std::size_t>(N) < static_cast<std::size_t>(frames)) {
        return identity;
    }
    const auto at = [N](std::int64_t t, std::int64_t s) { return static_cast<std::size_t>(t * N + s); };
    std::vector<float> score(static_cast<std::size_t>(N * N), 0.0f);
    for (std::int64_t g = 0; g < N; ++g) {
        for (std::int64_t w = 0; w < N; ++w) {
            float sum = 0;
            for (std::int64_t t = 0; t < frames; ++t) {
                const float value = global[at(t, g)];
                // Skipping zero global values drops only terms that would add nothing.
                if (value != 0.0f) sum += value * window[at(t, w)];
            }
            score[static_cast<std::size_t>(g * N + w)] = sum;
        }
    }

    std::vector<std::int64_t> permutation = identity;
    std::vector<std::int64_t> best = identity;
    float bestScore = std::numeric_limits<float>::lowest();
    // Keep-then-swap order: the identity comes first, and among equal scores the first met stays.
    std::function<void(std::int64_t)> search = [&](std::int64_t d) {
        if (d == N) {
            float total = 0;
            // Scores the mapping in which global speaker g pairs with window speaker
            // permutation[g].
            for (std::int64_t g = 0; g < N; ++g) total += score[static_cast<std::size_t>(g * N + permutation[static_cast<std::size_t>(g)])];
            // A strict comparison, so a later permutation with an equal score never replaces an
            // earlier one.
            if (total > bestScore) {
                bestScore = total;
                best = permutation;
            }
            return;
        }
        search(d + 1);
        for (std::int64_t e = d + 1; e < N; ++e) {
            std::swap(permutation[static_cast<std::size_t>(d)], permutation[static_cast<std::size_t>(e)]);
            search(d + 1);
            std::swap(permutation[static_cast<std::size_t>(d)], permutation[static_cast<std::size_t>(e)]);
        }
    };
    search(0);

    std::vector<std::int64_t> result(identity.size());
    // Inverts the winner. For example, best = [1,0,2] pairs global 0 with window 1, so result[1] =
    // 0 and result[0] = 1.
    for (std::int64_t g = 0; g < N; ++g) result[static_cast<std::size_t>(best[static_cast<std::size_t>(g)])] = g;
    return result;
}

}  // namespace vocalith
