/*
 * Declares the value types the diarizer returns and the settings it is configured with. These
 * cover timed speaker segments, per-chunk embeddings, stage timings, the overall result, settings,
 * model paths and audio validation outcomes. ChunkEmbedding and PipelineTimings are also connected
 * to nlohmann's conversions. The struct uses free to_json and from_json functions found by
 * argument lookup. The timings class uses an adl_serializer specialization, because it has no
 * public default constructor for from_json to fill.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace vocalith {

// One speaker turn. Every construction draws a fresh random id, so equal contents never share one.
struct TimedSpeakerSegment {
    // There is no default constructor, so every segment passes through the id draw.
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    std::string id;  // canonical lower-case UUID text
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    // This is a plain difference with no ordering check, so an end before the start gives a
    // negative duration.
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct ChunkEmbedding {
    std::string speakerId;
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

class PipelineTimings {
public:
    // Derives both totals from the stages in a fixed addition order.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);
    // Keeps the totals as given; decoding uses it so stored totals survive.
    static PipelineTimings stored(double modelCompilationSeconds, double audioLoadingSeconds,
                                  double segmentationSeconds, double embeddingExtractionSeconds,
                                  double speakerClusteringSeconds, double postProcessingSeconds,
                                  double totalInferenceSeconds, double totalProcessingSeconds);

    double modelCompilationSeconds() const { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const { return audioLoadingSeconds_; }
    double segmentationSeconds() const { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const { return postProcessingSeconds_; }
    double totalInferenceSeconds() const { return totalInferenceSeconds_; }
    double totalProcessingSeconds() const { return totalProcessingSeconds_; }

    std::map<std::string, double> stagePercentages() const;
    std::string bottleneckStage() const;

private:
    // Being private, this leaves stored() as the only way to obtain arbitrary totals. It also
    // means nlohmann cannot default-construct the class.
    PipelineTimings() = default;

    double modelCompilationSeconds_ = 0;
    double audioLoadingSeconds_ = 0;
    double segmentationSeconds_ = 0;
    double embeddingExtractionSeconds_ = 0;
    double speakerClusteringSeconds_ = 0;
    double postProcessingSeconds_ = 0;
    double totalInferenceSeconds_ = 0;
    double totalProcessingSeconds_ = 0;
};

// segments is always present; each optional member is either filled or left empty as a whole.
struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::unordered_map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

// Keys in field order; decoding throws nlohmann::json::exception on a missing key or a wrong type.
nlohmann::ordered_json encodeChunkEmbedding(const ChunkEmbedding& value);
ChunkEmbedding decodeChunkEmbedding(const nlohmann::ordered_json& json);
nlohmann::ordered_json encodePipelineTimings(const PipelineTimings& value);
PipelineTimings decodePipelineTimings(const nlohmann::ordered_json& json);

// Any basic_json flavour converts by passing through ordered_json, so the key order is always the
// encoder's.
template <typename Json>
void to_json(Json& json, const ChunkEmbedding& value) { json = Json(encodeChunkEmbedding(value)); }
template <typename Json>
void from_json(const Json& json, ChunkEmbedding& value) { value = decodeChunkEmbedding(nlohmann::ordered_json(json)); }

// Settings of the online chunked diarizer.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;
    int64_t numClusters = -1;
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    // The default of 10 s at 16000 Hz gives 10 × 16000 = 160000 samples, the segmentation model's
    // fixed input length.
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaults() { return {}; }
    // The defaulted comparison checks every field member by member, and compares the floats with
    // exact ==.
    bool operator==(const DiarizerConfig&) const = default;
};

struct ModelPaths {
    std::string segmentationPath;
    std::string embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

}  // namespace vocalith

namespace nlohmann {
// from_json returns a new value instead of filling a default one, which is the form nlohmann needs
// for a type whose default constructor is private.
template <>
struct adl_serializer<vocalith::PipelineTimings> {
    template <typename Json>
    static vocalith::PipelineTimings from_json(const Json& json) {
        return vocalith::decodePipelineTimings(nlohmann::ordered_json(json));
    }
    template <typename Json>
    static void to_json(Json& json, const vocalith::PipelineTimings& value) {
        json = Json(vocalith::encodePipelineTimings(value));
    }
};
}  // namespace nlohmann
