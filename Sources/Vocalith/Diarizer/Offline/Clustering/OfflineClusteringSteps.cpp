/*
 * Links the clusterers to reconstruction. selectTrainingEmbeddings keeps embeddings whose values
 * are all finite. computeCentroids takes centroids from whichever source the VBx output offers
 * (k-means centroids after a count adjustment, gamma-weighted means of active speakers, or plain
 * cluster means), with a map from cluster label to centroid position. assignEmbeddings scores each
 * embedding by cosine similarity against each centroid and keeps the best position. The two build
 * functions turn those positions into a chunk-by-speaker grid and into public per-embedding
 * records.
 */
#include "Vocalith/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vocalith {
namespace {

template <typename T>
bool allFinite(const std::vector<T>& values) {
    // std::isfinite rejects both NaN and infinities; an empty vector counts as finite.
    return std::all_of(values.begin(), values.end(), [](T value) { return std::isfinite(value); });
}

std::vector<double> unitLength(const std::vector<double>& vector) {
    double sum = 0;
    for (double value : vector) sum += value * value;
    // A zero or NaN squared sum returns the vector unchanged, so an all-zero vector later scores 0
    // against every centroid.
    if (!(sum > 0)) return vector;
    const double scale = 1.0 / std::sqrt(sum);
    std::vector<double> scaled(vector.size());
    for (size_t k = 0; k < vector.size(); ++k) scaled[k] = vector[k] * scale;
    return scaled;
}

}  // namespace

std::vector<size_t> OfflineClusteringSteps::selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                     const AppLogger& logger) {
    std::vector<size_t> positions;
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (allFinite(timedEmbeddings[i].embedding256) && allFinite(timedEmbeddings[i].rho128)) positions.push_back(i);
    }
    logger.debug("Clustering will use " + std::to_string(positions.size()) + "/" + std::to_string(timedEmbeddings.size()) +
                 " embeddings (NaN filtered)");
    // An empty input returns an empty list without throwing; only a non-empty input with no finite
    // embedding throws.
    if (positions.empty() && !timedEmbeddings.empty()) {
        throw OfflineDiarizationError::processingFailed("every speaker embedding holds non-finite values");
    }
    return positions;
}

OfflineClusteringSteps::Centroids OfflineClusteringSteps::computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    // After applyConstraints has re-clustered, its k-means centroids are used as they are and each
    // position maps to itself.
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        Centroids result{vbxOutput.centroids, {}};
        for (size_t k = 0; k < result.centroids.size(); ++k) result.mapping[static_cast<int>(k)] = static_cast<int>(k);
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        std::vector<size_t> activeSpeakers;
        for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // Only speakers whose mixture weight exceeds the epsilon get a centroid. The map key
            // is the VBx column and the value the centroid position: active columns 0 and 2 map to
            // positions 0 and 1.
            if (vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon) activeSpeakers.push_back(k);
        }
        if (!activeSpeakers.empty()) {
            const size_t dimension = trainingEmbeddings.front().size();
            // Rows past the shorter of the embeddings and gamma are ignored, so gamma row t has to
            // describe training embedding t.
            const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
            Centroids result;
            for (size_t k : activeSpeakers) {
                std::vector<double> sum(dimension, 0.0);
                double weight = 0;
                for (size_t t = 0; t < rows; ++t) {
                    const double g = k < vbxOutput.gamma[t].size() ? vbxOutput.gamma[t][k] : 0.0;
                    // Zero, negative or NaN responsibilities add nothing to the weighted sum or to
                    // the weight.
                    if (!(g > 0)) continue;
                    const auto& x = trainingEmbeddings[t];
                    for (size_t d = 0; d < std::min(dimension, x.size()); ++d) sum[d] += g * x[d];
                    weight += g;
                }
                if (weight > 0) {
                    for (double& value : sum) value /= weight;
                } else {
                    // A speaker with no positive responsibility gets an all-zero centroid, which
                    // scores 0 against every embedding.
                    std::fill(sum.begin(), sum.end(), 0.0);
                }
                result.mapping[static_cast<int>(k)] = static_cast<int>(result.centroids.size());
                result.centroids.push_back(std::move(sum));
            }
            return result;
        }
    }
    // Without usable gamma and pi, or with no active speaker, centroids come from the warm-start
    // labels.
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

OfflineClusteringSteps::Centroids OfflineClusteringSteps::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int>& clusters) {
    // A length mismatch between embeddings and labels yields no centroids rather than partial
    // ones.
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    std::map<int, std::pair<std::vector<double>, size_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        // Each label's sum takes the length of that label's first embedding; a longer later row
        // adds only that many values but still counts.
        auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
        auto& [sum, count] = it->second;
        for (size_t d = 0; d < std::min(sum.size(), embeddings[i].size()); ++d) sum[d] += embeddings[i][d];
        ++count;
    }
    Centroids result;
    // std::map visits labels in ascending order, negative labels included, so labels {3, -1, 3, 5}
    // map -1 to 0, 3 to 1 and 5 to 2.
    for (auto& [label, entry] : sums) {
        auto& [sum, count] = entry;
        for (double& value : sum) value /= static_cast<double>(count);
        result.mapping[label] = static_cast<int>(result.centroids.size());
        result.centroids.push_back(std::move(sum));
    }
    return result;
}

std::vector<std::vector<double>> OfflineClusteringSteps::computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings) {
    if (embeddings.empty()) return {};
    // One overall mean sized by the first embedding; shorter rows add fewer values but still count
    // in the divisor.
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const auto& embedding : embeddings) {
        for (size_t d = 0; d < std::min(mean.size(), embedding.size()); ++d) mean[d] += embedding[d];
    }
    for (double& value : mean) value /= static_cast<double>(embeddings.size());
    return {mean};
}

std::vector<std::vector<double>> OfflineClusteringSteps::centroidScores(
    const std::vector<std::vector<double>>& embeddingFeatures, const std::vector<std::vector<double>>& centroids) {
    std::vector<std::vector<double>> units;
    units.reserve(centroids.size());
    for (const auto& centroid : centroids) units.push_back(unitLength(centroid));
    std::vector<std::vector<double>> scores;
    scores.reserve(embeddingFeatures.size());
    for (const auto& embedding : embeddingFeatures) {
        const auto x = unitLength(embedding);
        std::vector<double> row(units.size(), 0.0);
        for (size_t c = 0; c < units.size(); ++c) {
            // An empty embedding or a centroid of another length keeps a score of 0 instead of a
            // partial dot product.
            if (x.empty() || x.size() != units[c].size()) continue;
            double dot = 0;
            // Both sides are unit length or zero, so the dot product is the cosine similarity, or
            // 0.
            for (size_t d = 0; d < x.size(); ++d) dot += x[d] * units[c][d];
            row[c] = dot;
        }
        scores.push_back(std::move(row));
    }
    return scores;
}

std::vector<int> OfflineClusteringSteps::assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                                          const std::vector<std::vector<double>>& centroids) {
    if (embeddingFeatures.empty()) return {};
    // With no centroids every embedding falls into position 0.
    if (centroids.empty()) return std::vector<int>(embeddingFeatures.size(), 0);
    const auto scores = centroidScores(embeddingFeatures, centroids);
    std::vector<int> assignments;
    assignments.reserve(scores.size());
    for (const auto& row : scores) {
        double best = -std::numeric_limits<double>::infinity();
        int bestIndex = 0;
        for (size_t c = 0; c < row.size(); ++c) {
            // Strictly greater wins, so ties keep the lowest position and a row of NaN scores
            // stays at 0; the result is a centroid position, not a VBx label.
            if (row[c] > best) {
                best = row[c];
                bestIndex = static_cast<int>(c);
            }
        }
        assignments.push_back(bestIndex);
    }
    return assignments;
}

std::vector<std::vector<int>> OfflineClusteringSteps::buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                            const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                            const std::vector<int>& assignments,
                                                                            int clusterCount) {
    // Negative counts from the segmentation are treated as zero and give an empty grid.
    const int64_t chunks = std::max<int64_t>(segmentation.numChunks, 0);
    const int64_t speakers = std::max<int64_t>(segmentation.numSpeakers, 0);
    std::vector<std::vector<int>> grid(static_cast<size_t>(chunks), std::vector<int>(static_cast<size_t>(speakers), kUnassigned));
    for (size_t i = 0; i < std::min(timedEmbeddings.size(), assignments.size()); ++i) {
        const auto& embedding = timedEmbeddings[i];
        const int assignment = assignments[i];
        // Embeddings outside the grid, and assignments that are negative or not below
        // clusterCount, are skipped and leave kUnassigned in place.
        if (embedding.chunkIndex < 0 || embedding.chunkIndex >= chunks || embedding.speakerIndex < 0 ||
            embedding.speakerIndex >= speakers || assignment < 0 || assignment >= clusterCount) {
            continue;
        }
        // A later embedding for the same chunk and local speaker overwrites an earlier one.
        grid[static_cast<size_t>(embedding.chunkIndex)][static_cast<size_t>(embedding.speakerIndex)] = assignment;
    }
    return grid;
}

std::vector<ChunkEmbedding> OfflineClusteringSteps::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments, const AppLogger& logger) {
    // Records are paired by index, so a length mismatch returns nothing rather than misaligned
    // labels.
    if (timedEmbeddings.size() != assignments.size()) {
        logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" + std::to_string(timedEmbeddings.size()) +
                       ") != assignments.count (" + std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
        return {};
    }
    std::vector<ChunkEmbedding> result;
    result.reserve(timedEmbeddings.size());
    for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
        const auto& embedding = timedEmbeddings[i];
        // Speaker ids are one-based: assignment 0 becomes "S1" and 4 becomes "S5"; negative
        // assignments get an empty id.
        result.push_back({assignments[i] >= 0 ? "S" + std::to_string(assignments[i] + 1) : std::string(),
                          embedding.chunkIndex, embedding.speakerIndex, embedding.startTime, embedding.endTime,
                          embedding.embedding256, embedding.rho128});
    }
    return result;
}

}  // namespace vocalith
