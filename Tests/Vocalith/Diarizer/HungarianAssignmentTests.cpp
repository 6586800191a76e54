/*
 * Checks the assignment solver. solve takes a flat n×n cost matrix in row-major order and returns,
 * for each row, the column of an assignment with the least total cost. maxScoreAssignment takes
 * rows of scores and returns, for each row, a column or -1 where no column is given, as the cases
 * below show.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "Vocalith/Diarizer/HungarianAssignment.hpp"

using vocalith::HungarianAssignment;

namespace {
const double kNan = std::nan("");
}

TEST(HungarianAssignment, SolveWorkedExamples) {
    // Rows (4,1,3), (2,0,5), (3,2,2): columns 1, 0, 2 cost 1 + 2 + 2 = 5, the least total of all
    // permutations.
    EXPECT_EQ(HungarianAssignment::solve({4, 1, 3, 2, 0, 5, 3, 2, 2}, 3), (std::vector<int>{1, 0, 2}));
    // With all costs equal, rows keep their own columns.
    EXPECT_EQ(HungarianAssignment::solve({0, 0, 0, 0}, 2), (std::vector<int>{0, 1}));
    EXPECT_TRUE(HungarianAssignment::solve({}, 0).empty());
}

TEST(HungarianAssignment, SolveFindsTheOptimumOfRandomMatrices) {
    std::mt19937 generator(11);
    // Costs include negatives; seed 11 makes each run draw the same matrices.
    std::uniform_int_distribution<int64_t> cost(-50, 1000);
    for (int n = 1; n <= 6; ++n) {
        for (int repeat = 0; repeat < 20; ++repeat) {
            std::vector<int64_t> matrix(static_cast<size_t>(n * n));
            for (auto& value : matrix) value = cost(generator);
            const auto assignment = HungarianAssignment::solve(matrix, n);
            std::vector<int> permutation(static_cast<size_t>(n));
            std::iota(permutation.begin(), permutation.end(), 0);
            int64_t best = INT64_MAX;
            // Brute force over every permutation gives the true minimum to compare with.
            do {
                int64_t total = 0;
                for (int r = 0; r < n; ++r) total += matrix[static_cast<size_t>(r * n + permutation[static_cast<size_t>(r)])];
                best = std::min(best, total);
            } while (std::next_permutation(permutation.begin(), permutation.end()));
            int64_t total = 0;
            std::vector<int> sorted = assignment;
            std::sort(sorted.begin(), sorted.end());
            for (int r = 0; r < n; ++r) {
                // Sorted, the assignment must be exactly 0..n-1, so it is a permutation.
                ASSERT_EQ(sorted[static_cast<size_t>(r)], r) << "every column used once";
                total += matrix[static_cast<size_t>(r * n + assignment[static_cast<size_t>(r)])];
            }
            EXPECT_EQ(total, best);
        }
    }
}

TEST(HungarianAssignment, MaxScoreAssignmentCases) {
    struct Case {
        std::vector<std::vector<double>> scores;
        std::vector<int> expected;
    };
    // Cases include: scores (0.8 + 0.85) beating (0.9 + 0.1), so greedy picking would fail; a
    // third row left at -1 when only two columns exist; NaN next to a real score; ties; empty
    // rows; and infinities and NaN still yielding a full assignment.
    const Case cases[] = {
        {{{0.9, 0.8}, {0.85, 0.1}}, {1, 0}},
        {{{0.9, 0.1}, {0.8, 0.2}, {0.1, 0.95}}, {0, -1, 1}},
        {{{kNan, 0.5}}, {1}},
        {{{0.3, 0.7, 0.7}}, {1}},  // ties go to the lowest column
        {{{0.9, 0.8}, {0.95, 0.1}}, {1, 0}},
        {{{}, {}}, {-1, -1}},
        {{}, {}},
        {{{INFINITY, -INFINITY}, {kNan, kNan}}, {0, 1}},
        // Absurd magnitudes are kept within the solver's range instead of overflowing.
        {{{1e300, -1e300}, {-1e300, 1e300}}, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(HungarianAssignment::maxScoreAssignment(c.scores), c.expected);
}
