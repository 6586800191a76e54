/*
 * Maps fixed-length speaker embeddings through the PldaRho model into rho vectors and scores pairs
 * of them. transform checks every embedding's length, then runs a throwaway warm-up prediction,
 * then feeds the embeddings in batches of at most maxBatchSize, checking for cancellation before
 * each batch. runBatch packs a batch into one aligned array, runs the model, and reads its "rho"
 * output back row by row as doubles. score compares two rho vectors by cosine similarity.
 */
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

PLDATransform::PLDATransform(std::shared_ptr<ml::Model> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
    // An empty list returns at once, with no warm-up or prediction.
    if (embeddings.empty()) return {};
    for (const auto& embedding : embeddings) {
        if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " +
                                                                std::to_string(embedding.size()));
        }
    }
    // The warm-up only prepares the model, so its failure is logged and the real batches still
    // run.
    try {
        warmUp();
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    const std::size_t batch = static_cast<std::size_t>(maxBatchSize);
    // Batches are consecutive and in input order: with a limit of 32, 70 embeddings run as 32, 32
    // and 6, and the output rows keep the input order.
    for (std::size_t start = 0; start < embeddings.size(); start += batch) {
        checkCancellation(stop);
        auto part = runBatch(embeddings, start, std::min(batch, embeddings.size() - start));
        for (auto& row : part) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    // The single case uses the batch path, so it gets the same warm-up and cancellation checks.
    auto rows = transform(std::vector<std::vector<float>>{embedding}, stop);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

// Cosine similarity: parallel vectors give 1, opposite ones -1, orthogonal ones 0. A wrong length,
// a length mismatch, a zero vector or a non-finite norm gives 0, because !(d > 0) also catches
// NaN.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
    if (static_cast<int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    if (!(denominator > 0)) return 0;
    return ab / denominator;
}

// Runs the model once on an all-zero embedding from a pooled buffer and discards the result.
void PLDATransform::warmUp() const {
    const auto input = memoryOptimizer_->getPooledBuffer(
        "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension), {1, embeddingDimension},
        ml::DataType::float32);
    std::memset(input.dataPointer(), 0, static_cast<std::size_t>(input.extent()) * sizeof(float));
    pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", input}}));
}

std::vector<std::vector<double>> PLDATransform::runBatch(const std::vector<std::vector<float>>& embeddings,
                                                         std::size_t start, std::size_t count) const {
    if (count == 0) return {};
    if (static_cast<int64_t>(count) > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " +
                                                        std::to_string(maxBatchSize) + ", got " + std::to_string(count));
    }
    const int64_t n = static_cast<int64_t>(count);
    const auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, ml::DataType::float32);
    float* rows = input.data<float>();
    // Each embedding is copied to its own padded row start, so rows stay aligned even when the
    // stride exceeds the embedding length.
    const auto rowStride = static_cast<std::size_t>(input.strides()[0]);  // aligned arrays may pad their rows
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(rows + i * rowStride, embeddings[start + i].data(), embeddingDimension * sizeof(float));
    }
    const auto output = pldaRhoModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"embedding", input}}));
    const ml::MultiArray rho = output.multiArray("rho");
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The rows are read in logical order, so anything but n x 128 floating-point values cannot be read.
    if (rho.dataType() == ml::DataType::int32 || rho.count() < n * rhoDimension) {
        throw OfflineDiarizationError::processingFailed(
            "PldaRho output has " + std::to_string(rho.count()) + " " + std::string(ml::dataTypeName(rho.dataType())) +
            " values, expected at least " + std::to_string(n * rhoDimension) + " floats");
    }
    // toFloats reads in logical order, so row i, value k sits at i * rhoDimension + k whatever the
    // output's strides.
    const std::vector<float> values = rho.toFloats();
    std::vector<std::vector<double>> result(count, std::vector<double>(rhoDimension));
    // Non-finite rows are passed on as they are: the clustering stage leaves them out of training, and
    // fails only when no row is usable.
    for (std::size_t i = 0; i < count; ++i) {
        for (int64_t k = 0; k < rhoDimension; ++k) {
            result[i][static_cast<std::size_t>(k)] = values[i * rhoDimension + static_cast<std::size_t>(k)];
        }
    }
    return result;
}

}  // namespace vocalith
