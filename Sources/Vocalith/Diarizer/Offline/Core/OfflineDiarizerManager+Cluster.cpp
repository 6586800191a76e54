/*
 * The second stage of offline diarization, plus the one-call entry points that chain prepare and
 * cluster. cluster picks a training subset of the prepared embeddings and warm-starts it with AHC.
 * It refines that start with VBx on the PLDA rho features, under optional speaker-count limits. It
 * then derives centroids, assigns every embedding to one, and rebuilds timed segments and a
 * speaker database. It can also re-embed spans through a closure that shares one extractor, export
 * the embeddings as JSON, and fill in pipeline timings, where post-processing time is whatever the
 * measured stages leave over.
 */
#include <chrono>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "Vocalith/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/ConstrainedClusterAssignment.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/OfflineClusteringSteps.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Vocalith/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"

namespace vocalith {

namespace {

using Steps = OfflineClusteringSteps;

double clusterSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// JSON has no literal for NaN or infinity, so any such value aborts the export with exportFailed
// rather than being written.
double finite(double value) {
    if (!std::isfinite(value))
        throw OfflineDiarizationError::exportFailed("an embedding holds a value JSON cannot represent");
    return value;
}

template <class Values>
nlohmann::json finiteArray(const Values& values) {
    nlohmann::json array = nlohmann::json::array();
    // Each element is widened to double before the check, so float embeddings and double rho
    // vectors go through the same path.
    for (const auto value : values) array.push_back(finite(static_cast<double>(value)));
    return array;
}

}  // namespace

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const auto callStart = std::chrono::steady_clock::now();
    const OfflineDiarizerModels& models = *models_;
    // The PLDA transform supplies the phi parameters VBx reads and is also handed to the span
    // re-embedder further down.
    const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
    const auto& embeddings = prepared.timedEmbeddings;
    // With no embeddings there is nothing to cluster, so this throws before any timing or model
    // work.
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();

    std::vector<std::vector<double>> features, rho;
    features.reserve(embeddings.size());
    rho.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        // features holds the 256-dim embeddings widened to double, and rho holds the 128-dim PLDA
        // features; both share the index of embeddings.
        features.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rho.push_back(embedding.rho128);
    }
    // The clustering timer starts after the copies, so copying counts toward post-processing time,
    // not clustering time.
    const auto clusteringStart = std::chrono::steady_clock::now();

    // training holds positions into embeddings; only this subset feeds AHC, VBx and the centroids.
    const auto training = Steps::selectTrainingEmbeddings(embeddings, logger_);
    std::vector<std::vector<double>> trainingFeatures, trainingRho;
    for (const auto position : training) {
        trainingFeatures.push_back(features[position]);
        trainingRho.push_back(rho[position]);
    }

    std::vector<int> initialClusters;
    // AHC needs at least two vectors. A single vector becomes cluster 0, and an empty subset
    // leaves initialClusters empty for the branch below.
    if (trainingFeatures.size() >= 2) {
        initialClusters = AHCClustering().cluster(trainingFeatures, config_.clustering.threshold);
    } else if (trainingFeatures.size() == 1) {
        initialClusters = {0};
    }

    VBxOutput vbx;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const auto& counts = config_.clustering;
        std::optional<SpeakerCountConstraints> constraints;
        // Constraints are resolved only when some count is set, bounded by the number of training
        // vectors.
        if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
            constraints =
                SpeakerCountConstraints::resolve(static_cast<int64_t>(trainingFeatures.size()),
                                                 counts.numSpeakers, counts.minSpeakers, counts.maxSpeakers);
        }
        const VBxClustering refiner(config_, plda.phiParameters());
        // VBx refines the AHC labels on the rho features; applyConstraints then receives the
        // 256-dim training features along with any resolved limits.
        vbx = VBxClustering::applyConstraints(refiner.refine(trainingRho, initialClusters), trainingFeatures,
                                              constraints);
    } else {
        // Without VBx the AHC labels become the single row of hard clusters. numClusters is the
        // largest label plus one, so {0} gives 1 and an empty list gives -1 + 1 = 0.
        std::vector<int64_t> labels(initialClusters.begin(), initialClusters.end());
        vbx.hardClusters = {labels};
        int largest = -1;
        for (const int label : initialClusters) largest = std::max(largest, label);
        vbx.numClusters = largest + 1;
    }

    auto centroids = Steps::computeCentroids(trainingFeatures, vbx, initialClusters).centroids;
    // When the training subset yields no centroids, fallback centroids are derived from all
    // embeddings, so assignment still has targets.
    if (centroids.empty()) centroids = Steps::computeFallbackCentroids(features);

    std::vector<int> assignments;
    // The constrained path needs the option enabled, VBx output not adjusted by the count limits,
    // and at least two centroids. It receives each embedding's chunk index alongside its centroid
    // scores.
    if (config_.clustering.constrainedAssignment && !vbx.wasAdjusted && centroids.size() >= 2) {
        std::vector<int64_t> chunks;
        for (const auto& embedding : embeddings) chunks.push_back(embedding.chunkIndex);
        assignments =
            ConstrainedClusterAssignment::assign(Steps::centroidScores(features, centroids), chunks);
    } else {
        assignments = Steps::assignEmbeddings(features, centroids);
    }
    const auto chunkAssignments = Steps::buildChunkAssignments(prepared.segmentation, embeddings, assignments,
                                                               static_cast<int>(centroids.size()));
    const double clusteringSeconds = clusterSecondsSince(clusteringStart);
    if (assignments.empty()) {
        logger_.debug("Clustering completed in " + shortestDecimal(clusteringSeconds) +
                      "s with no assignments");
    } else {
        // std::map keeps labels sorted, so assignments {1, 0, 1} log as "[0: 1, 1: 2]"; the size
        // check leaves out the separator before the first entry.
        std::map<int, int64_t> histogram;
        for (const int assignment : assignments) ++histogram[assignment];
        std::string text = "[";
        for (const auto& [value, count] : histogram) {
            text += (text.size() > 1 ? ", " : "") + std::to_string(value) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + shortestDecimal(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: " + text + "])");
    }

    OfflineReconstruction::SpanEmbedder spanEmbedder;
    std::shared_ptr<OfflineEmbeddingExtractor> extractor;
    // The re-embedder exists only when enabled and there are centroids. Otherwise spanEmbedder
    // stays empty and buildSegments receives it that way.
    if (config_.zeroVoteReembed.enabled && !centroids.empty()) {
        extractor = std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel,
                                                                plda, config_);
        // The closure holds shared pointers to both the extractor and the audio source, so both
        // outlive this function for as long as the closure does.
        spanEmbedder = [extractor, source = prepared.audioSource](
                           double start, double end) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (const std::exception&) {
                return std::nullopt;  // the span simply stays without an embedding
            }
        };
    }
    const OfflineReconstruction reconstruction(config_);
    DiarizationResult result;
    result.segments =
        reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    result.speakerDatabase = reconstruction.buildSpeakerDatabase(result.segments);

    if (config_.export_.embeddingsPath) {
        // The export is a by-product: failing to write it must not cost the caller the diarization.
        try {
            exportEmbeddings(embeddings, assignments, *config_.export_.embeddingsPath);
        } catch (const std::exception& error) {
            logger_.error("Failed to export embeddings to " + *config_.export_.embeddingsPath + ": " +
                          error.what());
        }
    }
    if (config_.exposeChunkEmbeddings) {
        result.chunkEmbeddings = Steps::buildPublicChunkEmbeddings(embeddings, assignments, logger_);
    }

    const double wall = clusterSecondsSince(callStart);
    // Post time is the total of prepare wall and this call's wall, minus the measured stages. For
    // example, 10 + 3 - 4 - 5 - 2 gives 2 s. Segmentation and embedding run concurrently, so the
    // difference can go negative.
    double post = prepared.prepareWallSeconds + wall - prepared.segmentationSeconds -
                  prepared.embeddingExtractionSeconds - clusteringSeconds;
    // The negated comparison also catches NaN, so both a negative and a NaN result become 0.
    if (!(post >= 0)) post = 0;
    result.timings = PipelineTimings(models.compilationDuration, prepared.audioLoadingSeconds,
                                     prepared.segmentationSeconds, prepared.embeddingExtractionSeconds,
                                     clusteringSeconds, post);
    return result;
}

// Emits one object per embedding, with its cluster taken from the same index in assignments, or
// kUnassigned when assignments is shorter.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments,
                                              const std::string& path) const {
    nlohmann::json payload = nlohmann::json::array();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& embedding = embeddings[i];
        payload.push_back({{"chunkIndex", embedding.chunkIndex},
                           {"speakerIndex", embedding.speakerIndex},
                           {"startFrame", embedding.startFrame},
                           {"endFrame", embedding.endFrame},
                           {"startTime", finite(embedding.startTime)},
                           {"endTime", finite(embedding.endTime)},
                           {"embedding256", finiteArray(embedding.embedding256)},
                           {"rho128", finiteArray(embedding.rho128)},
                           {"cluster", i < assignments.size() ? assignments[i] : Steps::kUnassigned}});
    }
    // The whole payload is built before writing, so a non-finite value throws before any file is
    // touched; dump() without indent gives compact text.
    AtomicFile::write(path, payload.dump());
    logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    // Raw samples are wrapped in an in-memory source with zero loading time.
    return process(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback, stop);
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback,
                                                  std::stop_token stop) {
    // prepare loads the models itself when none are installed, so this path needs no prior
    // prepareModels call.
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, stop));
}

DiarizationResult OfflineDiarizerManager::processFile(const std::filesystem::path& url,
                                                      const ProgressCallback& progressCallback,
                                                      std::stop_token stop) {
    // Decodes at the segmentation sample rate, and the decoder's measured duration is reported as
    // audio loading time.
    auto loaded =
        AudioSourceFactory().makeDiskBackedSource(url, static_cast<int>(config_.segmentation.sampleRate));
    const auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(loaded.source));
    return process(source, loaded.loadDuration, progressCallback, stop);
}

}  // namespace vocalith
