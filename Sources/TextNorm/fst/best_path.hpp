#pragma once

// The engine's last steps, shared by every way of building the lattice: the best path through it and
// the reading of its output.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TextNorm/lib/text.hpp"

namespace textnorm::fst::engine::detail {

inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Replaces every ill-formed sequence by U+FFFD, one replacement per maximal bad subpart.
inline std::string decodeLossy(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool wellFormed = true;
        const std::size_t end = text::scanUtf8Sequence(bytes, i, wellFormed);
        if (wellFormed) {
            out.append(bytes, i, end - i);
        } else {
            out += text::replacementCharacter;
        }
        i = end;
    }
    return out;
}

// Best path over a lattice whose states are 0 .. n-1 with state 0 the start; `useful` marks the
// trimmed states. forEachArc(state, f) calls f(olabel, weight, next) in arc order.
template <typename ForEachArc>
std::optional<std::string> bestPath(std::size_t n, const std::vector<char>& useful, const std::vector<float>& finalWeight,
                                    ForEachArc&& forEachArc) {
    if (n == 0 || !useful[0]) return std::nullopt;
    // Reverse post-order of a depth-first walk from the start: topological when the lattice has no cycle.
    std::vector<int32_t> order;
    order.reserve(n);
    {
        std::vector<char> visited(n, 0);
        std::vector<std::pair<int32_t, bool>> stack;
        stack.emplace_back(0, false);
        while (!stack.empty()) {
            const auto [state, finished] = stack.back();
            stack.pop_back();
            if (finished) {
                order.push_back(state);
                continue;
            }
            if (visited[static_cast<std::size_t>(state)]) continue;
            visited[static_cast<std::size_t>(state)] = 1;
            stack.emplace_back(state, true);
            forEachArc(state, [&](int32_t, float, int32_t next) {
                if (useful[static_cast<std::size_t>(next)] && !visited[static_cast<std::size_t>(next)]) {
                    stack.emplace_back(next, false);
                }
            });
        }
        std::reverse(order.begin(), order.end());
    }

    std::vector<float> distance(n, kInfinity);
    struct Back {
        int32_t previous = -1;
        int32_t label = 0;
    };
    std::vector<Back> back(n);
    distance[0] = 0.0f;
    for (const int32_t state : order) {
        const float here = distance[static_cast<std::size_t>(state)];
        if (here == kInfinity) continue;
        forEachArc(state, [&](int32_t olabel, float weight, int32_t next) {
            const auto target = static_cast<std::size_t>(next);
            if (!useful[target]) return;
            const float candidate = here + weight;
            if (candidate < distance[target]) {
                distance[target] = candidate;
                back[target] = {state, olabel};
            }
        });
    }

    int32_t best = -1;
    float bestTotal = kInfinity;
    for (std::size_t st = 0; st < n; ++st) {
        if (!useful[st] || finalWeight[st] == kInfinity) continue;
        const float total = distance[st] + finalWeight[st];
        if (total < bestTotal) {
            bestTotal = total;
            best = static_cast<int32_t>(st);
        }
    }
    if (best < 0) return std::nullopt;

    std::string bytes;
    // With a cycle the back-pointers could loop; a simple path visits each state at most once.
    std::size_t steps = 0;
    for (int32_t st = best; back[static_cast<std::size_t>(st)].previous >= 0 && steps < n; ++steps) {
        const auto& b = back[static_cast<std::size_t>(st)];
        if (b.label != 0) bytes.push_back(static_cast<char>(static_cast<unsigned char>(b.label)));
        st = b.previous;
    }
    std::reverse(bytes.begin(), bytes.end());
    std::string decoded = decodeLossy(bytes);
    if (decoded.empty()) return std::nullopt;
    return decoded;
}

}  // namespace textnorm::fst::engine::detail
