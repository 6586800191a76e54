/*
 * Solves square minimum-cost assignment on integer costs with the row/column-potential form of the
 * Hungarian method. It also wraps a rectangular matrix of double scores as a padded square of
 * non-negative micro-unit costs. maxScoreAssignment converts the scores, calls solve, and drops
 * any match that lands in a padding column. Overflowing cost arithmetic prints a message and
 * aborts the process instead of throwing.
 */
#include "Vocalith/Diarizer/HungarianAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vocalith {
namespace {

// Aborts rather than throws, so no caller can catch or recover from a broken precondition.
[[noreturn]] void preconditionFailure(const char* what) {
    std::fprintf(stderr, "HungarianAssignment: %s\n", what);
    std::abort();
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_add_overflow(a, b, &result)) preconditionFailure("cost arithmetic overflow");
    return result;
}

int64_t checkedSub(int64_t a, int64_t b) {
    int64_t result;
    if (__builtin_sub_overflow(a, b, &result)) preconditionFailure("cost arithmetic overflow");
    return result;
}

// Keeps every micro-unit cost far below INF so that sums over a whole assignment cannot overflow.
constexpr double kMaxMicroCost = 1e15;

}  // namespace

std::vector<int> HungarianAssignment::solve(const std::vector<int64_t>& costSquare, int n) {
    // A size of zero or below yields an empty result before the matrix is looked at.
    if (n <= 0) return {};
    const size_t size = static_cast<size_t>(n);
    // A larger vector is accepted, and only its first n·n entries are read.
    if (costSquare.size() < size * size) preconditionFailure("cost matrix smaller than n*n");

    // Indices are 1-based, and index 0 is a sentinel column. p[j] is the row matched to column j
    // (0 for none), and way[j] is the previous column on the current augmenting path.
    std::vector<int64_t> u(size + 1, 0), v(size + 1, 0), minv(size + 1);
    std::vector<size_t> p(size + 1, 0), way(size + 1, 0);
    std::vector<char> used(size + 1);

    for (size_t i = 1; i <= size; ++i) {
        // Each new row starts at the sentinel column and is matched by growing a shortest-path
        // tree from there.
        p[0] = i;
        size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), INF);
        std::fill(used.begin(), used.end(), 0);
        // Each pass marks column j0 as used and relaxes the reduced costs from its row. It then
        // moves to the unused column with the smallest minv, which becomes j1.
        do {
            used[j0] = 1;
            const size_t i0 = p[j0];
            int64_t delta = INF;
            size_t j1 = 0;
            for (size_t j = 1; j <= size; ++j) {
                if (used[j]) continue;
                const int64_t cur = checkedSub(checkedSub(costSquare[(i0 - 1) * size + (j - 1)], u[i0]), v[j]);
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifts the potentials by delta: tree rows gain it, tree columns lose it, and the
            // other columns' minv drops by it. This keeps reduced costs non-negative.
            for (size_t j = 0; j <= size; ++j) {
                if (used[j]) {
                    u[p[j]] = checkedAdd(u[p[j]], delta);
                    v[j] = checkedSub(v[j], delta);
                } else {
                    minv[j] = checkedSub(minv[j], delta);
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        // Walks `way` back to the sentinel and shifts each match one step along the path, which
        // places the new row.
        do {
            const size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }

    std::vector<int> result(size, -1);
    for (size_t j = 1; j <= size; ++j) {
        if (p[j] != 0) result[p[j] - 1] = static_cast<int>(j - 1);
    }
    return result;
}

std::vector<int> HungarianAssignment::maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
    if (scores.empty()) return {};
    const size_t rows = scores.size();
    const size_t columns = scores.front().size();
    if (columns == 0) return std::vector<int>(rows, -1);

    bool anyFinite = false;
    double top = 0, lowest = 0;
    for (const auto& row : scores) {
        for (double score : row) {
            if (!std::isfinite(score)) continue;
            if (!anyFinite) {
                top = lowest = score;
                anyFinite = true;
            } else {
                top = std::max(top, score);
                lowest = std::min(lowest, score);
            }
        }
    }
    // The filler ranks below every finite score. For example, with finite scores from 0.2 to 0.9,
    // the filler is −0.8 and costs 1.7e6, while the worst finite score costs 0.7e6.
    const double fill = anyFinite ? lowest - 1 : -1;

    // Padding rows and columns keep cost 0 from the zero-initialised vector, so they favour no
    // real column.
    const size_t n = std::max(rows, columns);
    std::vector<int64_t> cost(n * n, 0);
    for (size_t r = 0; r < rows; ++r) {
        // Rows shorter than the first are padded with the filler score.
        for (size_t c = 0; c < columns; ++c) {
            const double raw = c < scores[r].size() ? scores[r][c] : fill;
            const double score = std::isfinite(raw) ? raw : fill;
            // The top score costs 0 and lower scores cost more, in millionths. For example, 0.75
            // with a top of 0.9 costs 150000.
            double micro = std::round((top - score) * 1'000'000.0);
            if (!(micro <= kMaxMicroCost)) micro = kMaxMicroCost;  // also catches an overflow to infinity
            cost[r * n + c] = static_cast<int64_t>(micro);
        }
    }

    const std::vector<int> assignment = solve(cost, static_cast<int>(n));
    std::vector<int> result(rows, -1);
    for (size_t r = 0; r < rows; ++r) {
        // Columns at or beyond `columns` are padding, so a row matched there gets −1.
        if (assignment[r] >= 0 && static_cast<size_t>(assignment[r]) < columns) result[r] = assignment[r];
    }
    return result;
}

}  // namespace vocalith
