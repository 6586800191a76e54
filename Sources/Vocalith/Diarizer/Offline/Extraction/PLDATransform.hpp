#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Projects 256-value speaker embeddings to 128-value PLDA features through the PldaRho model, and carries
// the psi vector that VBx reads. Copies share the buffer pool.
class PLDATransform {
public:
    PLDATransform(std::shared_ptr<platform::ml::Model> pldaRhoModel, std::vector<double> psi);

    // One rho vector per embedding, in order; runs in batches of at most `maxBatchSize`.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               std::stop_token stop = {}) const;
    std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

    // Cosine of two rho vectors; 0 when either is not `rhoDimension` long or has no length.
    double score(const std::vector<double>& a, const std::vector<double>& b) const;

    const std::vector<double>& phiParameters() const { return psi_; }

    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

private:
    void warmUp() const;
    std::vector<std::vector<double>> runBatch(const std::vector<std::vector<float>>& embeddings, std::size_t start,
                                              std::size_t count) const;

    std::shared_ptr<platform::ml::Model> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    AppLogger logger_;
};

}  // namespace vocalith
