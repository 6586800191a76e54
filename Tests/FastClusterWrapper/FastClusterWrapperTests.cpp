/*
 * Checks the centroid-linkage routine against a brute-force reference that merges the closest pair
 * of live clusters at every step, for each kernel the machine can run, and pins down its status
 * codes, NaN handling, tie-breaking and row order. Each merge is a row of lower id, higher id,
 * distance and merged size. New nodes take ids from n upward.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.hpp"

namespace {

// Allocates n - 1 rows of four values, or none for n below 2. With a status pointer the caller
// checks the code; without one, any nonzero code fails the test.
std::vector<double> linkage(const std::vector<double>& data, size_t n, size_t d, uint32_t* status = nullptr) {
    std::vector<double> out(n > 1 ? 4 * (n - 1) : 0);
    const uint32_t result = fastcluster_compute_centroid_linkage(data.data(), n, d, out.data(), out.size());
    if (status) *status = result;
    else EXPECT_EQ(result, 0u);
    return out;
}

// Accumulating with fused multiply-add gives one fixed rounding sequence, which the bit-exact
// comparison with the routine depends on.
double squaredDistance(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        const double diff = a[k] - b[k];
        sum = std::fma(diff, diff, sum);
    }
    return sum;
}

// The primitive algorithm: always merge the globally closest pair of live clusters, with the same
// arithmetic as the routine (the newer node's vector is the one fused in the centroid).
std::vector<double> naiveCentroidLinkage(const std::vector<double>& data, size_t n, size_t d) {
    std::vector<std::vector<double>> vectors;
    std::vector<double> sizes;
    std::vector<size_t> live;
    for (size_t i = 0; i < n; ++i) {
        vectors.emplace_back(data.begin() + static_cast<long>(i * d), data.begin() + static_cast<long>((i + 1) * d));
        sizes.push_back(1);
        live.push_back(i);
    }
    std::vector<double> rows;
    for (size_t step = 0; step + 1 < n; ++step) {
        double best = std::numeric_limits<double>::infinity();
        size_t bestLow = 0, bestHigh = 0;
        for (size_t a = 0; a < live.size(); ++a) {
            for (size_t b = a + 1; b < live.size(); ++b) {
                // The strict comparison keeps the first minimal pair in scan order, so ties go to
                // the earliest live entries; live lists the original points by index, then new
                // nodes in creation order.
                const double distance = squaredDistance(vectors[live[b]], vectors[live[a]]);
                if (distance < best) {
                    best = distance;
                    bestLow = live[a];
                    bestHigh = live[b];
                }
            }
        }
        // New nodes get ids above every existing one, so high is always the newer of the two
        // clusters.
        const size_t low = std::min(bestLow, bestHigh), high = std::max(bestLow, bestHigh);
        std::vector<double> centroid(d);
        for (size_t k = 0; k < d; ++k) {
            centroid[k] = std::fma(vectors[high][k], sizes[high], vectors[low][k] * sizes[low]) / (sizes[high] + sizes[low]);
        }
        rows.insert(rows.end(), {double(low), double(high), std::sqrt(best), sizes[low] + sizes[high]});
        vectors.push_back(centroid);
        sizes.push_back(sizes[low] + sizes[high]);
        // Both merged ids leave live and the new node, id n + step, joins its end; vectors and
        // sizes only grow, so ids index them directly.
        std::erase(live, low);
        std::erase(live, high);
        live.push_back(vectors.size() - 1);
    }
    return rows;
}

}  // namespace

TEST(CentroidLinkage, MatchesTheNaiveAlgorithmOnRandomInputs) {
    using fastcluster_detail::KernelChoice;
    // Resets the kernel choice on exit so that a forced kernel cannot leak into later tests.
    struct Restore {
        ~Restore() { fastcluster_detail::useKernel(KernelChoice::automatic); }
    } restore;
    struct Case {
        size_t n, d;
        bool unitLength;
    };
    const Case cases[] = {{2, 1, false}, {3, 2, false}, {9, 1, false}, {17, 3, false}, {40, 8, true},
                          {64, 20, true}, {120, 5, false}, {150, 33, true}};
    std::mt19937_64 generator(7);
    std::normal_distribution<double> normal;
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < 3; ++repeat) {
            std::vector<double> data(c.n * c.d);
            for (double& value : data) value = normal(generator);
            if (c.unitLength) {
                for (size_t i = 0; i < c.n; ++i) {
                    double sum = 0;
                    for (size_t k = 0; k < c.d; ++k) sum += data[i * c.d + k] * data[i * c.d + k];
                    for (size_t k = 0; k < c.d; ++k) data[i * c.d + k] /= std::sqrt(sum);
                }
            }
            // Same arithmetic in both, so the trees must agree to the last bit, whichever kernel runs.
            const auto expected = naiveCentroidLinkage(data, c.n, c.d);
            for (auto kernel : {KernelChoice::portable, KernelChoice::avx2, KernelChoice::avx512}) {
                // A kernel this machine cannot run is refused and skipped.
                if (!fastcluster_detail::useKernel(kernel)) continue;
                EXPECT_EQ(linkage(data, c.n, c.d), expected) << "n=" << c.n << " d=" << c.d << " kernel=" << int(kernel);
            }
        }
    }
}

// Null pointers or a zero dimension give 1, a count or dimension of 2^31 gives 2, and too short an
// output gives 3, as with 7 slots for n = 3, which needs 8. The sentinel values show that no path
// writes output.
TEST(CentroidLinkage, StatusCodes) {
    const std::vector<double> data(8, 0.5);
    std::vector<double> out(8, -7.0);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 2, 4, out.data(), 4), 1u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 2, 4, nullptr, 4), 1u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 4, out.data(), 0), 0u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 2, 0, out.data(), 4), 1u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), size_t{1} << 31, 1, out.data(), 4), 2u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, size_t{1} << 31, out.data(), 4), 2u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 3, 2, out.data(), 7), 3u);
    EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 4, out.data(), 0), 0u);
    EXPECT_EQ(out, std::vector<double>(8, -7.0)) << "nothing may be written on these paths";
}

TEST(CentroidLinkage, NanInTheInputIsStatusFive) {
    std::vector<double> data = {0, 0, 1, 1, 2, std::nan(""), 5, 5};
    uint32_t status = 0;
    linkage(data, 4, 2, &status);
    EXPECT_EQ(status, 5u);
}

TEST(CentroidLinkage, EqualCandidatesGoToTheLowestNode) {
    // Point 2 is equally far from points 0 and 1; it pairs with 0.
    const std::vector<double> data = {0.0, 2.0, 1.0};
    const auto rows = linkage(data, 3, 1);
    // Trace: pairs (0,2) and (1,2) tie at distance 1 and (0,2) wins, making node 3 at 0.5 with
    // size 2; point 1 at 2 is then 1.5 away, giving node 4 of size 3.
    EXPECT_EQ(rows, (std::vector<double>{0, 2, 1, 2, 1, 3, 1.5, 3}));
}

// Points 0 and 1 merge first at distance 1; their centroid (0.5,0) then lies 0.9 from point 2, so
// the later row has the smaller distance and rows stay in merge order.
TEST(CentroidLinkage, RowsKeepMergeOrderThroughAnInversion) {
    // An equilateral-ish triangle: the last merge lies closer than the first one.
    const std::vector<double> data = {0, 0, 1, 0, 0.5, 0.9};
    const auto rows = linkage(data, 3, 2);
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 1);
    EXPECT_DOUBLE_EQ(rows[2], 1.0);
    EXPECT_EQ(rows[5], 3);
    EXPECT_NEAR(rows[6], 0.9, 1e-12);
    EXPECT_LT(rows[6], rows[2]);
}
