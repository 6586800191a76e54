#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Vocalith/ASR/Parakeet/TokenDeduplication/SequenceMatch.hpp"

namespace vocalith::SequenceMatcher {

// The matcher is always called as matcher(element of the first sequence, element of the second).

// The longest run (2 to maxOverlap elements) where the end of `previous` repeats the start of `current`.
template <class T, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const T> previous, std::span<const T> current,
                                                   int64_t maxOverlap, Matcher&& matcher) {
    const auto p = static_cast<int64_t>(previous.size());
    const auto c = static_cast<int64_t>(current.size());
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (int64_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        int64_t t = 0;
        while (t < length && matcher(previous[static_cast<std::size_t>(p - length + t)], current[static_cast<std::size_t>(t)])) ++t;
        if (t == length) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

// The longest run of at least 2 inside the last maxSearchLength elements of `previous` that starts at one
// of the first boundarySearchFrames positions of `current`; earliest in previous, then in current, wins.
template <class T, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const T> previous, std::span<const T> current,
                                                       int64_t maxSearchLength, int64_t boundarySearchFrames,
                                                       Matcher&& matcher) {
    const auto p = static_cast<int64_t>(previous.size());
    const auto c = static_cast<int64_t>(current.size());
    if (p < 2 || c < 2) return std::nullopt;
    const int64_t window = std::max<int64_t>(0, p - maxSearchLength);
    for (int64_t length = std::min(c, maxSearchLength); length >= 2; --length) {
        for (int64_t i = window; i <= p - length; ++i) {
            for (int64_t j = 0; j < std::min(c - length + 1, boundarySearchFrames); ++j) {
                int64_t t = 0;
                while (t < length && matcher(previous[static_cast<std::size_t>(i + t)], current[static_cast<std::size_t>(j + t)])) ++t;
                if (t == length) return SequenceMatch{i, j, length};
            }
        }
    }
    return std::nullopt;
}

// A longest common subsequence as runs of length 1 with both indices ascending; empty for empty input.
template <class T, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const T> left, std::span<const T> right,
                                                        Matcher&& matcher) {
    const std::size_t m = left.size();
    const std::size_t n = right.size();
    if (m == 0 || n == 0) return {};
    std::vector<int64_t> table((m + 1) * (n + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> int64_t& { return table[i * (n + 1) + j]; };
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    std::vector<SequenceMatch> runs;
    for (std::size_t i = m, j = n; i > 0 && j > 0;) {
        if (matcher(left[i - 1], right[j - 1])) {
            runs.push_back({static_cast<int64_t>(i - 1), static_cast<int64_t>(j - 1), 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(runs.begin(), runs.end());
    return runs;
}

}  // namespace vocalith::SequenceMatcher
