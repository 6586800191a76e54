#include "Vocalith/ASR/Shared/TokenStreamMerge.hpp"

#include <algorithm>

namespace vocalith {

std::vector<int64_t> mergeTokenStreamsAtRun(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                            int64_t windowTokens, int64_t minMatch) {
    if (prefix.empty()) return {suffix.begin(), suffix.end()};
    if (suffix.empty()) return {prefix.begin(), prefix.end()};
    const auto window = static_cast<std::size_t>(std::max<int64_t>(windowTokens, 0));
    const std::size_t tailStart = prefix.size() - std::min(window, prefix.size());
    const std::span<const int64_t> tail = prefix.subspan(tailStart);
    const std::span<const int64_t> head = suffix.first(std::min(window, suffix.size()));

    // Longest common run by its end in tail and in head. Among equal runs the one ending latest in tail wins,
    // then the earliest in head: the prefix is cut after the run, so an earlier copy of a repeated phrase
    // would drop the words the earlier window heard after it.
    std::vector<std::size_t> previous(head.size() + 1, 0), current(head.size() + 1, 0);
    std::size_t bestLength = 0, bestTailEnd = 0, bestHeadEnd = 0;
    for (std::size_t i = 1; i <= tail.size(); ++i) {
        for (std::size_t j = 1; j <= head.size(); ++j) {
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            if (current[j] > bestLength || (current[j] == bestLength && current[j] > 0 && i > bestTailEnd)) {
                bestLength = current[j];
                bestTailEnd = i;
                bestHeadEnd = j;
            }
        }
        std::swap(previous, current);
    }

    std::vector<int64_t> merged(prefix.begin(), prefix.end());
    if (bestLength == 0 || static_cast<int64_t>(bestLength) < minMatch) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
        return merged;
    }
    merged.resize(tailStart + bestTailEnd);
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestHeadEnd), suffix.end());
    return merged;
}

}  // namespace vocalith
