#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Centroid-linkage dendrogram of `count` points of `dimension` doubles (row-major). Writes 4·(count−1)
// doubles to `out`, one row per merge in merge order: smaller node id, larger node id, Euclidean
// distance between the centroids, member count. Point ids are 0..count−1; merge s makes node count+s.
// Status: 0 success (or nothing to do for 0 or 1 points), 1 null pointer or zero dimension, 2 a size of
// 2^31 or more, 3 `outLength` too small, 4 allocation failure, 5 a NaN distance or another standard
// failure, 255 anything else. Never throws.
uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t count, size_t dimension, double* out,
                                              size_t outLength);
}

namespace fastcluster_detail {

// Which distance kernel the routine uses; every kernel gives bit-identical results, so this exists for
// tests that check exactly that. Returns false (and changes nothing) when the processor lacks it.
enum class KernelChoice { automatic, portable, avx2, avx512 };
bool useKernel(KernelChoice choice);

}  // namespace fastcluster_detail
