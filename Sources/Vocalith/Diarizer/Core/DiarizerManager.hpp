#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/Core/AudioValidation.hpp"
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Speaker/Speaker.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"

namespace vocalith {

// The times of one chunk's segmentation frames: frame k begins at start + k * step.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;
    double step = 0.016875;
};

// Online speaker diarization: fixed-length chunks, each segmented, embedded per local speaker and matched
// against the speaker database, which keeps voices' ids across chunks and calls. No lock: one caller at
// a time.
class DiarizerManager {
public:
    using ProgressHandler = std::function<void(double)>;
    using Segments = SegmentationProcessor::Segments;

    static constexpr int64_t segmentationSamples = 160000;  // what the segmentation model always receives
    static constexpr int64_t modelSampleRate = 16000;
    static constexpr double frameStep = 0.016875;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaults());

    // A models record is a plain value that may lack a model: such a record counts as none.
    bool isAvailable() const { return models_ && models_->segmentationModel && models_->embeddingModel; }
    DiarizerModels::ModelPtr segmentationModel() const { return models_ ? models_->segmentationModel : nullptr; }
    const DiarizerConfig& config() const { return config_; }

    void initialize(DiarizerModels models);
    void cleanup();

    bool validateEmbedding(std::span<const float> embedding) const { return audioValidation_.validateEmbedding(embedding); }
    AudioValidationResult validateAudio(std::span<const float> samples) const { return audioValidation_.validateAudio(samples); }
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // The raw embedding of a whole clip.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Throws DiarizerError: notInitialized without models; processingFailed for a configuration or sample
    // rate the models cannot serve. A failed call leaves the speaker database as it was before it.
    DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = modelSampleRate,
                                                 double atTime = 0, const ProgressHandler& progressHandler = {});

    std::vector<TimedSpeakerSegment> createTimedSegments(const Segments& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;
    static std::vector<float> calculateSpeakerActivities(const Segments& binarizedSegments);

    const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor() const { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) { embeddingExtractor_ = std::move(extractor); }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }
    void setSpeakerManager(SpeakerManager manager) { speakerManager_ = std::move(manager); }

private:
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0, embeddingSeconds = 0, clusteringSeconds = 0;
    };
    struct ChunkPlan {
        int64_t chunkLength = 0, step = 0;
    };

    ChunkPlan planChunks(int64_t sampleRate) const;
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, int64_t chunkLength,
                                                std::vector<float>& buffer);

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    SpeakerManager speakerManager_;
};

}  // namespace vocalith
