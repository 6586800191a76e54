/*
 * Declares the offline diarizer's configuration, its error type and the data records passed
 * between its stages. The configuration is grouped by stage (segmentation, embedding, clustering,
 * VBx, post-processing, re-embedding and export), each group with a community() or similar
 * defaults factory. Paired accessors expose the nested fields under flat names, so the same field
 * can be reached either way. The segmentation output, per-chunk records, timed embeddings and VBx
 * output form the data that flows from segmentation through embedding extraction to clustering.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/Diarizer/Offline/Core/WindowFrames.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Each factory stores a prefixed description for the base Error and, separately, the caller's raw
// text; the constructor is private, so values come only from these factories.
class OfflineDiarizationError : public Error {
public:
    enum class Kind { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(const std::string& text) {
        return {Kind::modelNotLoaded, "Model not loaded: " + text, text};
    }
    static OfflineDiarizationError invalidConfiguration(const std::string& text) {
        return {Kind::invalidConfiguration, "Invalid configuration: " + text, text};
    }
    static OfflineDiarizationError invalidBatchSize(const std::string& text) {
        return {Kind::invalidBatchSize, "Invalid batch size: " + text, text};
    }
    static OfflineDiarizationError processingFailed(const std::string& text) {
        return {Kind::processingFailed, "Processing failed: " + text, text};
    }
    static OfflineDiarizationError exportFailed(const std::string& text) {
        return {Kind::exportFailed, "Failed to export data: " + text, text};
    }
    // Carries an empty text, since no caller detail applies.
    static OfflineDiarizationError noSpeechDetected() { return {Kind::noSpeechDetected, "No speech detected in audio", {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    OfflineDiarizationError(Kind kind, std::string description, std::string text)
        : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

struct OfflineDiarizerConfig {
    // Default window and step: 10 s windows at a 0.2 step ratio advance 2 s each, so consecutive
    // windows overlap by 8 s.
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static Segmentation community() { return {}; }
    };

    // A tagged value with a private constructor, so only the two factories can create it; the
    // threshold applies only to the maskSimilarity kind.
    class EmbeddingSkipStrategy {
    public:
        enum class Kind { maskSimilarity, none };
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {Kind::none, 0}; }
        Kind kind() const { return kind_; }
        // Meaningful only for maskSimilarity.
        float threshold() const { return threshold_; }
        // The comparison includes the threshold, and none() always stores 0, so any two none()
        // values compare equal.
        bool operator==(const EmbeddingSkipStrategy&) const = default;

    private:
        EmbeddingSkipStrategy(Kind kind, float threshold) : kind_(kind), threshold_(threshold) {}
        Kind kind_;
        float threshold_;
    };

    struct Embedding {
        // The default of 32 equals the upper limit that validate enforces.
        int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static Embedding community() { return {}; }
    };

    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        // These limits are written through withSpeakers and withSpeakersExactly, which keep either
        // the range or the exact count, never both.
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;
        // flat always sets this to true.
        bool constrainedAssignment = true;

        static Clustering community() { return {}; }
    };

    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 1e-4;

        static VBx community() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing community() { return {}; }
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        // Checked by validate even while enabled is false.
        double minDurationSeconds = 0.4;

        static ZeroVoteReembed disabled() { return {}; }
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export none() { return {}; }
    };

    // Every group starts from its defaults factory, so defaults() and a default-constructed config
    // are the same.
    Segmentation segmentation = Segmentation::community();
    Embedding embedding = Embedding::community();
    Clustering clustering = Clustering::community();
    VBx vbx = VBx::community();
    PostProcessing postProcessing = PostProcessing::community();
    ZeroVoteReembed zeroVoteReembed = ZeroVoteReembed::disabled();
    Export export_ = Export::none();
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaults() { return {}; }

    // The flat initialiser; fields it has no argument for keep their defaults.
    static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                      int64_t sampleRate, double segmentationStepRatio, int64_t embeddingBatchSize,
                                      bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                                      double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                                      float speechOnsetThreshold, float speechOffsetThreshold,
                                      double segmentationMinDurationOn, double segmentationMinDurationOff,
                                      int64_t maxVBxIterations, double convergenceTolerance,
                                      std::optional<std::string> embeddingExportPath);

    // Each pair aliases one nested field: the mutable overload returns a reference, so assigning
    // through it edits the group directly, and the const overload returns a copy.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

    // Window length in samples, truncated toward zero (saturating for absurd settings).
    int64_t samplesPerWindow() const;
    // The step in samples, derived from samplesPerWindow and the step ratio, and never below one.
    int64_t samplesPerStep() const;

    // Both return a modified copy and leave this config untouched.
    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakersExactly(int64_t count) const;

    // Throws OfflineDiarizationError for the first rule that fails.
    void validate() const;
};

// Holds the whole recording's segmentation. Windows are indexed in parallel across logProbs,
// speakerWeights and chunkOffsets. When chunkOffsets is shorter than numChunks, the embedding
// extractor falls back to windowDuration × index.
struct SegmentationOutput {
    std::vector<WindowFrames> logProbs;        // [window][frame][class]
    std::vector<WindowFrames> speakerWeights;  // [window][frame][local speaker]
    int64_t numChunks = 0;
    int64_t numFrames = 0;
    int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

// One window from the streamed form of the segmentation output. A non-finite offset or a
// non-positive frame duration is replaced by a value derived from the window duration when
// embeddings are extracted.
struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    WindowFrames logProbs;        // [frame][class]
    WindowFrames speakerWeights;  // [frame][local speaker]
};

enum class SegmentationChunkContinuation { proceed, stop };

struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;  // inclusive
    // The per-frame mask the embedding was computed from, at the segmentation frame rate and
    // before resampling to the model's weight length.
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    // Filled by the embedding model. rho128 is filled later, by the PLDA transform, once the
    // record's batch is flushed.
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct VBxOutput {
    // Mixture weights at or below this value are treated as inactive clusters by
    // activeClusterCount.
    static constexpr double activeClusterEpsilon = 1e-7;

    // Rows may be empty. assignedClusterCount skips empty rows when it looks for each row's
    // winning cluster.
    std::vector<std::vector<double>> gamma;  // [embedding][cluster]
    std::vector<double> pi;
    std::vector<std::vector<int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<int64_t> originalClusterCount;

    int64_t activeClusterCount() const;
    int64_t assignedClusterCount() const;
};

}  // namespace vocalith
