#pragma once

#include <map>
#include <vector>

#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// The stateless steps of the offline clustering stage between the clusterers and reconstruction.
struct OfflineClusteringSteps {
    static constexpr int kUnassigned = -2;

    struct Centroids {
        std::vector<std::vector<double>> centroids;
        std::map<int, int> mapping;  // cluster label -> centroid position
    };

    // Ascending positions of the embeddings whose 256-value embedding and PLDA features are all finite.
    // Throws OfflineDiarizationError::processingFailed when none is: clustering garbage would label
    // every speaker wrongly without a trace.
    static std::vector<size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                        const AppLogger& logger);

    static Centroids computeCentroids(const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const VBxOutput& vbxOutput, const std::vector<int>& initialClusters);
    static Centroids computeCentroidsFromClusters(const std::vector<std::vector<double>>& embeddings,
                                                  const std::vector<int>& clusters);
    static std::vector<std::vector<double>> computeFallbackCentroids(const std::vector<std::vector<double>>& embeddings);

    // Cosine similarity of every embedding with every centroid.
    static std::vector<std::vector<double>> centroidScores(const std::vector<std::vector<double>>& embeddingFeatures,
                                                           const std::vector<std::vector<double>>& centroids);
    static std::vector<int> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                             const std::vector<std::vector<double>>& centroids);

    // numChunks rows of numSpeakers entries: the assignment of that chunk's local speaker, or −2.
    static std::vector<std::vector<int>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                               const std::vector<TimedEmbedding>& timedEmbeddings,
                                                               const std::vector<int>& assignments, int clusterCount);

    // One record per embedding; an embedding without a cluster keeps an empty speaker id rather than
    // a made-up label.
    static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                  const std::vector<int>& assignments,
                                                                  const AppLogger& logger);
};

}  // namespace vocalith
