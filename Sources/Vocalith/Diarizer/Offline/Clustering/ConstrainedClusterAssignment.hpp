#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// Gives the embeddings of one chunk distinct clusters, maximising their summed similarity.
struct ConstrainedClusterAssignment {
    static constexpr int kUnassigned = -2;

    // scores: one row per embedding, one column per cluster; chunkIndices: the chunk of each embedding.
    // Returns a cluster per embedding, or −2. Entries beyond the shorter list stay −2.
    static std::vector<int> assign(const std::vector<std::vector<double>>& scores,
                                   const std::vector<int64_t>& chunkIndices);
};

}  // namespace vocalith
