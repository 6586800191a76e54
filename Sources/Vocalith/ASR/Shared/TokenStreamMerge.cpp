#include "Vocalith/ASR/Shared/TokenStreamMerge.hpp"

#include <algorithm>
#include <functional>

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"

namespace vocalith {

std::vector<int64_t> mergeTokenStreamsAtRun(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                            int64_t windowTokens, int64_t minMatch) {
    if (prefix.empty()) return {suffix.begin(), suffix.end()};
    if (suffix.empty()) return {prefix.begin(), prefix.end()};
    const auto window = static_cast<std::size_t>(std::max<int64_t>(windowTokens, 0));
    const std::span<const int64_t> head = suffix.first(std::min(window, suffix.size()));
    const auto match = SequenceMatcher::findBoundedSubstringMatch(prefix, head, static_cast<int64_t>(window),
                                                                  static_cast<int64_t>(head.size()),
                                                                  std::equal_to<int64_t>());
    std::vector<int64_t> merged(prefix.begin(), prefix.end());
    if (!match || match->length < std::max<int64_t>(minMatch, 1)) {
        merged.insert(merged.end(), suffix.begin(), suffix.end());
        return merged;
    }
    merged.resize(static_cast<std::size_t>(match->leftStartIndex + match->length));
    merged.insert(merged.end(), suffix.begin() + match->rightStartIndex + match->length, suffix.end());
    return merged;
}

}  // namespace vocalith
