/*
 * Computes a centroid-linkage dendrogram for row-major points and exposes it through a C entry
 * point that validates arguments and turns every exception into a status code. `buildDendrogram`
 * copies the points into an `ActiveStore` of transposed panels. It gives each point a candidate,
 * the nearest point with a lower id, and keeps the candidate distances in a `BinaryMinHeap` over a
 * shared key vector. It then merges the heap minimum with its candidate, recomputing stale
 * candidates first, and stores the weighted centroid under the next node id. Distance kernels are
 * chosen at run time from processor features, or from the choice last stored by `useKernel`.
 * Distances stay squared until the output rows are written.
 */
#include "FastClusterWrapper/FastClusterWrapper.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

// The generic nearest-neighbour-candidate algorithm for vector data with centroids. Distances are
// accumulated per pair in ascending coordinate order with fused multiply-adds; the vector kernels run
// eight pairs side by side (one per lane) so every lane keeps exactly that order and the dendrogram
// does not depend on which kernel the processor selects.

namespace {

using Index = int32_t;
// Width of a panel: a panel holds `dimension` rows of eight doubles, coordinate k of slot s at
// offset `k * 8 + s % 8`, so one row is 64 bytes and stays 64-byte aligned for the aligned vector
// loads.
constexpr size_t kLanes = 8;

// Thrown when a squared distance is NaN, because NaN fails every comparison and would otherwise be
// skipped silently; the entry point maps it to status 5.
struct NanDistance {};

// ---- distance kernels: one query against whole panels of eight transposed rows ----

using DistanceKernel = void (*)(const double* query, const double* panels, size_t panelCount, size_t dimension,
                                double* out);

// Writes `panelCount * 8` squared distances, one per lane, including lanes past the live count
// (zeroed lanes yield the query's squared norm, which callers ignore).
void distancesGeneric(const double* query, const double* panels, size_t panelCount, size_t dimension, double* out) {
    for (size_t p = 0; p < panelCount; ++p) {
        const double* panel = panels + p * dimension * kLanes;
        double acc[kLanes] = {};
        for (size_t k = 0; k < dimension; ++k) {
            for (size_t lane = 0; lane < kLanes; ++lane) {
                const double diff = query[k] - panel[k * kLanes + lane];
                // A single-rounding fma in ascending k matches what `_mm256_fmadd_pd` and
                // `_mm512_fmadd_pd` do per lane, so this loop gives the same bits as the vector
                // kernels.
                acc[lane] = std::fma(diff, diff, acc[lane]);
            }
        }
        std::memcpy(out + p * kLanes, acc, sizeof acc);
    }
}

// Handles two panels per iteration, each split into a low and a high half of four lanes, giving
// four independent accumulators; panels must be 32-byte aligned, while `out` may be unaligned.
__attribute__((target("avx2,fma"))) void distancesAvx2(const double* query, const double* panels, size_t panelCount,
                                                       size_t dimension, double* out) {
    const size_t stride = dimension * kLanes;
    size_t p = 0;
    for (; p + 2 <= panelCount; p += 2) {
        const double* a = panels + p * stride;
        const double* b = a + stride;
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m256d q = _mm256_broadcast_sd(query + k);
            const __m256d da0 = _mm256_sub_pd(q, _mm256_load_pd(a + k * kLanes));
            const __m256d da1 = _mm256_sub_pd(q, _mm256_load_pd(a + k * kLanes + 4));
            const __m256d db0 = _mm256_sub_pd(q, _mm256_load_pd(b + k * kLanes));
            const __m256d db1 = _mm256_sub_pd(q, _mm256_load_pd(b + k * kLanes + 4));
            a0 = _mm256_fmadd_pd(da0, da0, a0);
            a1 = _mm256_fmadd_pd(da1, da1, a1);
            b0 = _mm256_fmadd_pd(db0, db0, b0);
            b1 = _mm256_fmadd_pd(db1, db1, b1);
        }
        _mm256_storeu_pd(out + p * kLanes, a0);
        _mm256_storeu_pd(out + p * kLanes + 4, a1);
        _mm256_storeu_pd(out + (p + 1) * kLanes, b0);
        _mm256_storeu_pd(out + (p + 1) * kLanes + 4, b1);
    }
    // Leftover panel when `panelCount` is odd, e.g. 5 panels run as pairs (0,1), (2,3) and then
    // panel 4 here.
    for (; p < panelCount; ++p) {
        const double* a = panels + p * stride;
        __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m256d q = _mm256_broadcast_sd(query + k);
            const __m256d da0 = _mm256_sub_pd(q, _mm256_load_pd(a + k * kLanes));
            const __m256d da1 = _mm256_sub_pd(q, _mm256_load_pd(a + k * kLanes + 4));
            a0 = _mm256_fmadd_pd(da0, da0, a0);
            a1 = _mm256_fmadd_pd(da1, da1, a1);
        }
        _mm256_storeu_pd(out + p * kLanes, a0);
        _mm256_storeu_pd(out + p * kLanes + 4, a1);
    }
}

// One 512-bit register covers a full panel row, so four panels run per iteration; e.g. 6 panels
// run as one group of four, then panels 4 and 5 one at a time.
__attribute__((target("avx512f"))) void distancesAvx512(const double* query, const double* panels,
                                                        size_t panelCount, size_t dimension, double* out) {
    const size_t stride = dimension * kLanes;
    size_t p = 0;
    for (; p + 4 <= panelCount; p += 4) {
        const double* a = panels + p * stride;
        __m512d s0 = _mm512_setzero_pd(), s1 = _mm512_setzero_pd();
        __m512d s2 = _mm512_setzero_pd(), s3 = _mm512_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m512d q = _mm512_set1_pd(query[k]);
            const __m512d d0 = _mm512_sub_pd(q, _mm512_load_pd(a + k * kLanes));
            const __m512d d1 = _mm512_sub_pd(q, _mm512_load_pd(a + stride + k * kLanes));
            const __m512d d2 = _mm512_sub_pd(q, _mm512_load_pd(a + 2 * stride + k * kLanes));
            const __m512d d3 = _mm512_sub_pd(q, _mm512_load_pd(a + 3 * stride + k * kLanes));
            s0 = _mm512_fmadd_pd(d0, d0, s0);
            s1 = _mm512_fmadd_pd(d1, d1, s1);
            s2 = _mm512_fmadd_pd(d2, d2, s2);
            s3 = _mm512_fmadd_pd(d3, d3, s3);
        }
        _mm512_storeu_pd(out + p * kLanes, s0);
        _mm512_storeu_pd(out + (p + 1) * kLanes, s1);
        _mm512_storeu_pd(out + (p + 2) * kLanes, s2);
        _mm512_storeu_pd(out + (p + 3) * kLanes, s3);
    }
    for (; p < panelCount; ++p) {
        const double* a = panels + p * stride;
        __m512d s0 = _mm512_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m512d d0 = _mm512_sub_pd(_mm512_set1_pd(query[k]), _mm512_load_pd(a + k * kLanes));
            s0 = _mm512_fmadd_pd(d0, d0, s0);
        }
        _mm512_storeu_pd(out + p * kLanes, s0);
    }
}

// Four queries against the same panels, each panel loaded once for all four: the pass over the
// points is bandwidth-bound otherwise. outs[q] receives the distances of query q.
using BlockKernel = void (*)(const double* const* queries, const double* panels, size_t panelCount, size_t dimension,
                             double* const* outs);
constexpr size_t kBlock = 4;

void blockGeneric(const double* const* queries, const double* panels, size_t panelCount, size_t dimension,
                  double* const* outs) {
    // The portable block variant just repeats the single kernel, so per-lane order and results are
    // unchanged.
    for (size_t q = 0; q < kBlock; ++q) distancesGeneric(queries[q], panels, panelCount, dimension, outs[q]);
}

// Each panel row is loaded once as two halves and reused for all four queries, with eight
// accumulators (four queries by two halves).
__attribute__((target("avx2,fma"))) void blockAvx2(const double* const* queries, const double* panels,
                                                   size_t panelCount, size_t dimension, double* const* outs) {
    const size_t stride = dimension * kLanes;
    for (size_t p = 0; p < panelCount; ++p) {
        const double* a = panels + p * stride;
        __m256d s[kBlock][2];
        for (auto& pair : s) pair[0] = pair[1] = _mm256_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m256d low = _mm256_load_pd(a + k * kLanes);
            const __m256d high = _mm256_load_pd(a + k * kLanes + 4);
            for (size_t q = 0; q < kBlock; ++q) {
                const __m256d x = _mm256_broadcast_sd(queries[q] + k);
                const __m256d dl = _mm256_sub_pd(x, low);
                const __m256d dh = _mm256_sub_pd(x, high);
                s[q][0] = _mm256_fmadd_pd(dl, dl, s[q][0]);
                s[q][1] = _mm256_fmadd_pd(dh, dh, s[q][1]);
            }
        }
        for (size_t q = 0; q < kBlock; ++q) {
            _mm256_storeu_pd(outs[q] + p * kLanes, s[q][0]);
            _mm256_storeu_pd(outs[q] + p * kLanes + 4, s[q][1]);
        }
    }
}

// Two panels per iteration for four queries; a trailing odd panel goes to the single kernel with
// `panelCount` 1 and its pointers offset to that panel.
__attribute__((target("avx512f"))) void blockAvx512(const double* const* queries, const double* panels,
                                                    size_t panelCount, size_t dimension, double* const* outs) {
    const size_t stride = dimension * kLanes;
    size_t p = 0;
    for (; p + 2 <= panelCount; p += 2) {
        const double* a = panels + p * stride;
        __m512d s[kBlock][2];
        for (auto& pair : s) pair[0] = pair[1] = _mm512_setzero_pd();
        for (size_t k = 0; k < dimension; ++k) {
            const __m512d first = _mm512_load_pd(a + k * kLanes);
            const __m512d second = _mm512_load_pd(a + stride + k * kLanes);
            for (size_t q = 0; q < kBlock; ++q) {
                const __m512d x = _mm512_set1_pd(queries[q][k]);
                const __m512d d0 = _mm512_sub_pd(x, first);
                const __m512d d1 = _mm512_sub_pd(x, second);
                s[q][0] = _mm512_fmadd_pd(d0, d0, s[q][0]);
                s[q][1] = _mm512_fmadd_pd(d1, d1, s[q][1]);
            }
        }
        for (size_t q = 0; q < kBlock; ++q) {
            _mm512_storeu_pd(outs[q] + p * kLanes, s[q][0]);
            _mm512_storeu_pd(outs[q] + (p + 1) * kLanes, s[q][1]);
        }
    }
    for (; p < panelCount; ++p) {
        for (size_t q = 0; q < kBlock; ++q) distancesAvx512(queries[q], panels + p * stride, 1, dimension, outs[q] + p * kLanes);
    }
}

// A matching pair from the same instruction set: `single` for one query, `block` for four.
struct Kernels {
    DistanceKernel single;
    BlockKernel block;
};

// `automatic` and `portable` are always available; the AVX2 kernels also need FMA because they use
// `fmadd`. `__builtin_cpu_init` prepares the feature data that `__builtin_cpu_supports` reads.
bool supports(fastcluster_detail::KernelChoice choice) {
    using fastcluster_detail::KernelChoice;
    __builtin_cpu_init();
    switch (choice) {
        case KernelChoice::automatic:
        case KernelChoice::portable: return true;
        case KernelChoice::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case KernelChoice::avx512: return __builtin_cpu_supports("avx512f");
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

// Read once per `buildDendrogram` call by `selectKernels`; relaxed ordering suffices because no
// other data is published along with it.
std::atomic<fastcluster_detail::KernelChoice> forcedKernel{fastcluster_detail::KernelChoice::automatic};

// A forced choice is returned without rechecking the hardware, since `useKernel` checked it before
// storing; `automatic` picks the widest supported kernel.
Kernels selectKernels() {
    using fastcluster_detail::KernelChoice;
    switch (forcedKernel.load(std::memory_order_relaxed)) {
        case KernelChoice::portable: return {distancesGeneric, blockGeneric};
        case KernelChoice::avx2: return {distancesAvx2, blockAvx2};
        case KernelChoice::avx512: return {distancesAvx512, blockAvx512};
        case KernelChoice::automatic: break;
    }
    if (supports(KernelChoice::avx512)) return {distancesAvx512, blockAvx512};
    if (supports(KernelChoice::avx2)) return {distancesAvx2, blockAvx2};
    return {distancesGeneric, blockGeneric};
}

// Weighted mean `(x1*m1 + x2*m2) / (m1+m2)` per coordinate, e.g. x1 = 0 (m1 = 1) and x2 = 3 (m2 =
// 2) give 6 / 3 = 2; the target attribute lets `std::fma` compile to the instruction.
__attribute__((target("fma"))) void centroidWithFmaInstruction(const double* x1, double m1, const double* x2,
                                                                double m2, size_t dimension, double* out) {
    const double total = m1 + m2;
    for (size_t k = 0; k < dimension; ++k) out[k] = std::fma(x1[k], m1, x2[k] * m2) / total;
}

// Without the instruction std::fma falls back to the (slower, equally exact) library routine.
void centroidPortable(const double* x1, double m1, const double* x2, double m2, size_t dimension, double* out) {
    // Same formula and rounding as the FMA version, so the centroid does not depend on which one
    // is picked.
    const double total = m1 + m2;
    for (size_t k = 0; k < dimension; ++k) out[k] = std::fma(x1[k], m1, x2[k] * m2) / total;
}

using CentroidKernel = void (*)(const double*, double, const double*, double, size_t, double*);

// Called once, through a function-local static in `buildDendrogram`.
CentroidKernel selectCentroidKernel() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") ? centroidWithFmaInstruction : centroidPortable;
}

// ---- storage ----

template <typename T>
struct AlignedArray {
    // `aligned_alloc` needs a size that is a multiple of the alignment, so bytes round up to 64 (3
    // doubles = 24 bytes become 64); a zero count still requests 64 bytes, and the first check
    // throws before `count * sizeof(T) + 63` could overflow.
    explicit AlignedArray(size_t count) : size(count) {
        if (count > std::numeric_limits<size_t>::max() / sizeof(T) - 64) throw std::bad_alloc();
        const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
        data = static_cast<T*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
        if (data == nullptr) throw std::bad_alloc();
    }
    // Copying is deleted so `data` is released by exactly one destructor.
    ~AlignedArray() { std::free(data); }
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    T* data = nullptr;
    size_t size = 0;
};

// The vectors of the active nodes, packed into slots and transposed in panels of eight so one query
// streams through them contiguously. A removed node's slot is filled by the last one.
class ActiveStore {
public:
    // Room for `capacity` slots rounded up to whole panels; capacity n is enough because each
    // merge removes two vectors and appends one. `slotOfNode_` is indexed by node id up to
    // `nodeCount`, and the panel memory is not zeroed here.
    ActiveStore(size_t capacity, size_t dimension, size_t nodeCount)
        : dimension_(dimension),
          panels_(((capacity + kLanes - 1) / kLanes) * kLanes * dimension),
          nodeOfSlot_(capacity, -1),
          slotOfNode_(nodeCount, -1) {}

    size_t count() const { return count_; }
    // Rounds up, e.g. 9 live slots span 2 panels.
    size_t panelCount() const { return (count_ + kLanes - 1) / kLanes; }
    const double* panels() const { return panels_.data; }
    Index nodeAt(size_t slot) const { return nodeOfSlot_[slot]; }

    // Precondition: `count_` is below capacity and `node` is not already stored.
    void append(Index node, const double* vector) {
        const size_t slot = count_++;
        // A fresh panel is cleared whole, so its unused lanes never hold indeterminate values.
        if (slot % kLanes == 0) std::memset(lane(slot), 0, kLanes * dimension_ * sizeof(double));
        double* base = lane(slot);
        // Coordinates go down the slot's lane with stride 8, following the transposed layout.
        for (size_t k = 0; k < dimension_; ++k) base[k * kLanes] = vector[k];
        nodeOfSlot_[slot] = node;
        slotOfNode_[static_cast<size_t>(node)] = static_cast<Index>(slot);
    }

    // Precondition: `node` is currently stored; its `slotOfNode_` entry is -1 otherwise.
    void extract(Index node, double* vector) const {
        const double* base = lane(static_cast<size_t>(slotOfNode_[static_cast<size_t>(node)]));
        for (size_t k = 0; k < dimension_; ++k) vector[k] = base[k * kLanes];
    }

    // The last slot moves into the freed one, so live slots stay dense in 0..count-1 and kernels
    // scan only `panelCount()` panels.
    void remove(Index node) {
        const size_t slot = static_cast<size_t>(slotOfNode_[static_cast<size_t>(node)]);
        const size_t last = --count_;
        if (slot != last) {
            const double* from = lane(last);
            double* to = lane(slot);
            for (size_t k = 0; k < dimension_; ++k) to[k * kLanes] = from[k * kLanes];
            nodeOfSlot_[slot] = nodeOfSlot_[last];
            slotOfNode_[static_cast<size_t>(nodeOfSlot_[slot])] = static_cast<Index>(slot);
        }
        double* freed = lane(last);
        // Zeroing the vacated lane keeps the lane zeroed for later reads, as `append` does for
        // fresh panels.
        for (size_t k = 0; k < dimension_; ++k) freed[k * kLanes] = 0;
        nodeOfSlot_[last] = -1;
        slotOfNode_[static_cast<size_t>(node)] = -1;
    }

private:
    // Points at coordinate 0 of a slot, e.g. with dimension 3, slot 10 is panel 1 (offset 24) lane
    // 2, so index 26.
    double* lane(size_t slot) const { return panels_.data + (slot / kLanes) * dimension_ * kLanes + slot % kLanes; }

    size_t dimension_;
    AlignedArray<double> panels_;
    std::vector<Index> nodeOfSlot_;
    std::vector<Index> slotOfNode_;
    size_t count_ = 0;
};

// Active nodes in index order; a successor of 0 marks a node that left the list.
struct ActiveList {
    // Sized 2n rather than 2n-1 so the last node's successor 2n-1 is still a valid index into
    // `pred`. Node 0 is never anyone's successor, which lets a successor of 0 mean removed.
    explicit ActiveList(size_t size) : succ(size), pred(size) {
        for (size_t k = 0; k < size; ++k) {
            succ[k] = static_cast<Index>(k + 1);
            pred[k] = static_cast<Index>(k) - 1;
        }
    }
    // Removing the head only advances `first`; other nodes are unlinked from both neighbours.
    void remove(Index node) {
        if (node == first) {
            first = succ[static_cast<size_t>(node)];
        } else {
            succ[static_cast<size_t>(pred[static_cast<size_t>(node)])] = succ[static_cast<size_t>(node)];
            pred[static_cast<size_t>(succ[static_cast<size_t>(node)])] = pred[static_cast<size_t>(node)];
        }
        succ[static_cast<size_t>(node)] = 0;
    }
    bool inactive(Index node) const { return succ[static_cast<size_t>(node)] == 0; }

    std::vector<Index> succ;
    std::vector<Index> pred;
    Index first = 0;
};

// Binary min-heap of node ids keyed by their candidate distance.
class BinaryMinHeap {
public:
    // `keys` is shared with `buildDendrogram`, which reads merge distances from it. Slot p starts
    // with node p+1, so node 0, which has no lower neighbour, is left out; slots are then
    // heapified bottom-up, e.g. size 5 sifts slots 1 then 0.
    BinaryMinHeap(std::vector<double>& keys, size_t nodeCount, Index initialSize)
        : keys_(keys), slotNode_(nodeCount), nodeSlot_(nodeCount), size_(initialSize) {
        for (Index p = 0; p < initialSize; ++p) {
            slotNode_[static_cast<size_t>(p)] = p + 1;
            nodeSlot_[static_cast<size_t>(p) + 1] = p;
        }
        for (Index p = size_ / 2; p > 0;) siftDown(--p);
    }

    Index argmin() const { return slotNode_[0]; }

    // Only sifts down, so the new key must not be smaller than the old one, or heap order breaks.
    void updateGeq(Index node, double key) {
        keys_[static_cast<size_t>(node)] = key;
        siftDown(nodeSlot_[static_cast<size_t>(node)]);
    }

    // The node in the last slot fills the vacated one, then moves up or down depending on how its
    // key compares with the removed node's key.
    void remove(Index node) {
        --size_;
        const Index slot = nodeSlot_[static_cast<size_t>(node)];
        const Index moved = slotNode_[static_cast<size_t>(size_)];
        nodeSlot_[static_cast<size_t>(moved)] = slot;
        slotNode_[static_cast<size_t>(slot)] = moved;
        if (slot >= size_) return;  // the removed node sat in the last slot
        if (key(slot) <= keys_[static_cast<size_t>(node)]) siftUp(slot);
        else siftDown(slot);
    }

    // `newNode` takes over `oldNode`'s slot, and the new key is compared with the old one to
    // decide the sift direction.
    void replace(Index oldNode, Index newNode, double newKey) {
        const Index slot = nodeSlot_[static_cast<size_t>(oldNode)];
        nodeSlot_[static_cast<size_t>(newNode)] = slot;
        slotNode_[static_cast<size_t>(slot)] = newNode;
        keys_[static_cast<size_t>(newNode)] = newKey;
        if (newKey <= keys_[static_cast<size_t>(oldNode)]) siftUp(slot);
        else siftDown(slot);
    }

private:
    double key(Index slot) const { return keys_[static_cast<size_t>(slotNode_[static_cast<size_t>(slot)])]; }

    void swapSlots(Index a, Index b) {
        std::swap(slotNode_[static_cast<size_t>(a)], slotNode_[static_cast<size_t>(b)]);
        nodeSlot_[static_cast<size_t>(slotNode_[static_cast<size_t>(a)])] = a;
        nodeSlot_[static_cast<size_t>(slotNode_[static_cast<size_t>(b)])] = b;
    }

    // If the left child is not smaller than the parent, only the right child can still be;
    // otherwise the smaller child is taken, with ties going to the left. Equal keys never move.
    void siftDown(Index p) {
        Index c;
        while ((c = 2 * p + 1) < size_) {
            if (key(c) >= key(p)) {
                ++c;
                if (c >= size_ || key(c) >= key(p)) break;
            } else if (c + 1 < size_ && key(c + 1) < key(c)) {
                ++c;
            }
            swapSlots(p, c);
            p = c;
        }
    }

    // Parent of slot p is `(p - 1) >> 1`, e.g. slot 4 has parent 1; strict `<` stops on ties.
    void siftUp(Index p) {
        while (p > 0 && key(p) < key((p - 1) >> 1)) {
            swapSlots(p, (p - 1) >> 1);
            p = (p - 1) >> 1;
        }
    }

    std::vector<double>& keys_;
    std::vector<Index> slotNode_;
    std::vector<Index> nodeSlot_;
    Index size_;
};

struct Nearest {
    double distance;
    Index node;
};

// The first (lowest id) active node below `limit` at the smallest distance from `query`.
Nearest nearestBelow(const ActiveStore& store, DistanceKernel kernel, const double* query, size_t dimension,
                     Index limit, double* scratch) {
    // `scratch` must hold `panelCount() * 8` doubles. Only slots below `count()` are read, and
    // slots are not in id order after swaps, so ties break by the lower node id; with no node
    // below `limit`, the result stays `{infinity, max Index}`.
    kernel(query, store.panels(), store.panelCount(), dimension, scratch);
    Nearest best{std::numeric_limits<double>::infinity(), std::numeric_limits<Index>::max()};
    const size_t count = store.count();
    for (size_t slot = 0; slot < count; ++slot) {
        const Index node = store.nodeAt(slot);
        if (node >= limit) continue;
        const double distance = scratch[slot];
        if (std::isnan(distance)) throw NanDistance{};
        if (distance < best.distance || (distance == best.distance && node < best.node)) best = {distance, node};
    }
    return best;
}

// Preconditions: n >= 2, d >= 1, and `out` holds 4(n-1) doubles. Returns 0, or 255 when the
// stale-candidate loop exceeds its bound.
uint32_t buildDendrogram(const double* data, size_t n, size_t d, double* out) {
    const Kernels kernels = selectKernels();
    const DistanceKernel kernel = kernels.single;
    // Fixed for the process on the first call, unlike the distance kernels, which reread
    // `forcedKernel` on each call.
    static const CentroidKernel mergeCentroid = selectCentroidKernel();
    // n leaves plus n-1 merges, e.g. n = 4 gives nodes 0..6 with root 6.
    const size_t nodeCount = 2 * n - 1;

    ActiveStore store(n, d, nodeCount);
    for (size_t i = 0; i < n; ++i) store.append(static_cast<Index>(i), data + i * d);

    // `keys[i]` is the squared distance from node i to `candidate[i]`, always a lower id;
    // `members` counts the points under each node.
    std::vector<double> keys(nodeCount, 0.0);
    std::vector<Index> candidate(nodeCount, 0);
    std::vector<double> members(nodeCount, 1.0);
    // Rounded to whole panels because the kernels write all eight lanes of the last panel, e.g. n
    // = 10 needs 16.
    std::vector<double> scratch(((n + kLanes - 1) / kLanes) * kLanes);
    std::vector<double> query1(d), query2(d), centroid(d);

    // Candidates of the points: the initial slots equal the ids, so the first ceil(i / 8) panels hold
    // every j < i. Rows go four at a time through the block kernel.
    std::vector<double> blockScratch(kBlock * scratch.size());
    // Only ids below i are scanned; the strict `<` keeps the lowest id on ties, and if every
    // distance is infinite, node 0 stays with key infinity.
    auto pickCandidate = [&](size_t i, const double* distances) {
        double best = std::numeric_limits<double>::infinity();
        Index bestNode = 0;
        for (size_t j = 0; j < i; ++j) {
            const double distance = distances[j];
            if (std::isnan(distance)) throw NanDistance{};
            if (distance < best) {
                best = distance;
                bestNode = static_cast<Index>(j);
            }
        }
        candidate[i] = bestNode;
        keys[i] = best;
    };
    size_t i = 1;
    // Rows i..i+3 share one pass covering ids below i+3, e.g. i = 5 gives (5+3+7)/8 = 1 panel with
    // ids 0..7; entries at or above each row's own id are ignored by `pickCandidate`.
    for (; i + kBlock <= n; i += kBlock) {
        const double* queries[kBlock];
        double* outs[kBlock];
        for (size_t q = 0; q < kBlock; ++q) {
            queries[q] = data + (i + q) * d;
            outs[q] = blockScratch.data() + q * scratch.size();
        }
        kernels.block(queries, store.panels(), (i + kBlock - 1 + kLanes - 1) / kLanes, d, outs);
        for (size_t q = 0; q < kBlock; ++q) pickCandidate(i + q, outs[q]);
    }
    // Leftover rows, e.g. n = 10 runs blocks 1-4 and 5-8, then row 9 here.
    for (; i < n; ++i) {
        kernels.single(data + i * d, store.panels(), (i + kLanes - 1) / kLanes, d, scratch.data());
        pickCandidate(i, scratch.data());
    }

    ActiveList active(2 * n);
    // Holds nodes 1..n-1; the lowest active node never has a candidate and stays outside the heap.
    BinaryMinHeap heap(keys, nodeCount, static_cast<Index>(n - 1));
    std::vector<Index> mergedFirst(n - 1), mergedSecond(n - 1);
    std::vector<double> mergedDistance(n - 1);

    const Index root = static_cast<Index>(nodeCount - 1);
    // Iteration i performs one merge and creates node i.
    for (Index i = static_cast<Index>(n); i <= root; ++i) {
        Index idx1 = heap.argmin();
        // Each pass fixes one stale candidate to an active node, so the heap bounds the passes.
        size_t passes = 0;
        // A candidate is stale once it has been merged away; it is recomputed among the stored
        // nodes below `idx1`, and the minimum may move to another node.
        while (active.inactive(candidate[static_cast<size_t>(idx1)])) {
            if (++passes > nodeCount) return 255;
            store.extract(idx1, query1.data());
            const Nearest nearest = nearestBelow(store, kernel, query1.data(), d, idx1, scratch.data());
            candidate[static_cast<size_t>(idx1)] = nearest.node;
            heap.updateGeq(idx1, nearest.distance);
            idx1 = heap.argmin();
        }
        // Always below `idx1`, since every candidate comes from a search restricted to lower ids.
        const Index idx2 = candidate[static_cast<size_t>(idx1)];
        active.remove(idx1);
        active.remove(idx2);
        const size_t step = static_cast<size_t>(i) - n;
        mergedFirst[step] = idx1;
        mergedSecond[step] = idx2;
        // Squared distance; the square root is taken when rows are written.
        mergedDistance[step] = keys[static_cast<size_t>(idx1)];
        // After the last merge no node remains to search against.
        if (i == root) break;

        store.extract(idx1, query1.data());
        store.extract(idx2, query2.data());
        const double m1 = members[static_cast<size_t>(idx1)];
        const double m2 = members[static_cast<size_t>(idx2)];
        mergeCentroid(query1.data(), m1, query2.data(), m2, d, centroid.data());
        members[static_cast<size_t>(i)] = m1 + m2;
        store.remove(idx1);
        store.remove(idx2);

        // Every stored node has an id below i, so the limit excludes nothing here.
        const Nearest nearest = nearestBelow(store, kernel, centroid.data(), d, i, scratch.data());
        candidate[static_cast<size_t>(i)] = nearest.node;
        // The heap omits the lowest active node. If `idx2` was that node, the new lowest node
        // loses its lower neighbours and leaves the heap; otherwise `idx2` itself is removed.
        if (idx2 < active.first) heap.remove(active.first);
        else heap.remove(idx2);
        // The new node inherits `idx1`'s heap slot, keyed by the distance to its nearest lower
        // node.
        heap.replace(idx1, i, nearest.distance);
        // Appended after the search so the new node cannot find itself.
        store.append(i, centroid.data());
    }

    // Merge s created node n+s, so a merged node's size is read from column 3 of its earlier row;
    // e.g. for n = 3, row 0 joins 0 and 1 (size 2), and row 1 joins 2 and node 3 for size 3.
    for (size_t step = 0; step + 1 < n; ++step) {
        const Index a = mergedFirst[step];
        const Index b = mergedSecond[step];
        auto sizeOf = [&](Index node) {
            return static_cast<size_t>(node) < n ? 1.0 : out[4 * (static_cast<size_t>(node) - n) + 3];
        };
        double* row = out + 4 * step;
        row[0] = static_cast<double>(std::min(a, b));
        row[1] = static_cast<double>(std::max(a, b));
        // Kernels produce squared distances, so the square root is taken only here.
        row[2] = std::sqrt(mergedDistance[step]);
        row[3] = sizeOf(a) + sizeOf(b);
    }
    return 0;
}

}  // namespace

// An unsupported choice leaves the current setting; `automatic` is always accepted and restores
// detection for later calls.
bool fastcluster_detail::useKernel(KernelChoice choice) {
    if (!supports(choice)) return false;
    forcedKernel.store(choice, std::memory_order_relaxed);
    return true;
}

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t count, size_t dimension,
                                                         double* out, size_t outLength) {
    // Checks run in order, so a count of 0 returns 0 even when `dimension` is 0.
    if (data == nullptr || out == nullptr) return 1;
    if (count == 0) return 0;
    if (dimension == 0) return 1;
    constexpr size_t limit = size_t{1} << 31;
    // Merged clusters take ids up to 2 * count, which must fit the 32-bit ids of the tree.
    if (count >= limit / 2 || dimension >= limit) return 2;
    // `count - 1` cannot underflow, since count is at least 1 here.
    if (outLength < 4 * (count - 1)) return 3;
    if (count == 1) return 0;
    // Every exception becomes a status so none crosses the C boundary.
    try {
        return buildDendrogram(data, count, dimension, out);
    } catch (const NanDistance&) {
        return 5;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::length_error&) {
        return 4;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
