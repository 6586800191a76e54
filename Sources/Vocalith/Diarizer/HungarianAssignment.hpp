#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Square minimum-cost assignment (row and column potentials) and a maximum-score wrapper for
// rectangular score matrices.
struct HungarianAssignment {
    static constexpr int64_t INF = INT64_MAX / 4;

    // costSquare holds n·n costs, row-major; returns the column of each row (−1 when none).
    // Costs whose arithmetic would overflow are a programming error and abort.
    static std::vector<int> solve(const std::vector<int64_t>& costSquare, int n);

    // Maximises the summed score; non-finite scores rank below every finite one. Returns the column of
    // each row, or −1 for a row left without one.
    static std::vector<int> maxScoreAssignment(const std::vector<std::vector<double>>& scores);
};

}  // namespace vocalith
