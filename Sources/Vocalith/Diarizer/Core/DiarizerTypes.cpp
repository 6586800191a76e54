/*
 * Builds and serializes the diarizer's result types. Constructing a segment gives it a fresh
 * random UUID. Pipeline timings either compute their totals from the six stage times or keep
 * totals handed to them. ChunkEmbedding and PipelineTimings convert to and from ordered JSON.
 * Decoding goes through strict_json helpers, and timings decode through stored(), so totals read
 * from JSON are kept as written rather than recomputed.
 */
#include "Vocalith/Diarizer/Core/DiarizerTypes.hpp"
#include "Vocalith/Diarizer/Core/StrictJson.hpp"

#include <array>
#include <cstdio>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

// Each thread owns one generator, seeded once on its first call from four random_device draws
// passed through seed_seq. Threads therefore never share generator state and need no lock.
std::string randomUuid() {
    thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    std::array<uint8_t, 16> bytes{};
    const uint64_t high = generator();
    const uint64_t low = generator();
    // Byte i takes bits 8i to 8i+7 of each draw, low byte first. For example, high =
    // 0x0102030405060708 gives bytes[0] = 0x08 and bytes[7] = 0x01.
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(high >> (8 * i));
        bytes[8 + i] = static_cast<uint8_t>(low >> (8 * i));
    }
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The buffer holds 32 hex digits, 4 hyphens and the terminating NUL, which is 37 characters.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace

// The id is drawn here rather than passed in, so copying a segment keeps its id but building a new
// one never reuses one.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId_, std::vector<float> embedding_,
                                         float startTimeSeconds_, float endTimeSeconds_, float qualityScore_)
    : id(randomUuid()),
      speakerId(std::move(speakerId_)),
      embedding(std::move(embedding_)),
      startTimeSeconds(startTimeSeconds_),
      endTimeSeconds(endTimeSeconds_),
      qualityScore(qualityScore_) {}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds) {
    // The addition order is fixed so totals are reproducible to the last bit.
    totalInferenceSeconds_ = (segmentationSeconds + embeddingExtractionSeconds) + speakerClusteringSeconds;
    // The processing total adds all six stages from left to right. For example, 1 + 0.5 + 2 + 3 +
    // 0.5 + 0 gives 7, while the inference total for the same figures is 2 + 3 + 0.5 = 5.5.
    totalProcessingSeconds_ = ((((modelCompilationSeconds + audioLoadingSeconds) + segmentationSeconds) +
                                embeddingExtractionSeconds) +
                               speakerClusteringSeconds) +
                              postProcessingSeconds;
}

// This uses the private default constructor and copies all eight values verbatim, so the totals
// need not equal the sum of the stages.
PipelineTimings PipelineTimings::stored(double modelCompilationSeconds, double audioLoadingSeconds,
                                        double segmentationSeconds, double embeddingExtractionSeconds,
                                        double speakerClusteringSeconds, double postProcessingSeconds,
                                        double totalInferenceSeconds, double totalProcessingSeconds) {
    PipelineTimings timings;
    timings.modelCompilationSeconds_ = modelCompilationSeconds;
    timings.audioLoadingSeconds_ = audioLoadingSeconds;
    timings.segmentationSeconds_ = segmentationSeconds;
    timings.embeddingExtractionSeconds_ = embeddingExtractionSeconds;
    timings.speakerClusteringSeconds_ = speakerClusteringSeconds;
    timings.postProcessingSeconds_ = postProcessingSeconds;
    timings.totalInferenceSeconds_ = totalInferenceSeconds;
    timings.totalProcessingSeconds_ = totalProcessingSeconds;
    return timings;
}

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Negating `> 0` also rejects NaN, as well as zero and negative totals, so the divisions below
    // never see them and the map comes back empty.
    if (!(totalProcessingSeconds_ > 0)) return percentages;
    const double total = totalProcessingSeconds_;
    // Each share is taken against the processing total. For example, 2 s of segmentation out of 8
    // s gives 25. With stored totals the shares need not add up to 100.
    percentages["Model Compilation"] = modelCompilationSeconds_ / total * 100;
    percentages["Audio Loading"] = audioLoadingSeconds_ / total * 100;
    percentages["Segmentation"] = segmentationSeconds_ / total * 100;
    percentages["Embedding Extraction"] = embeddingExtractionSeconds_ / total * 100;
    percentages["Speaker Clustering"] = speakerClusteringSeconds_ / total * 100;
    percentages["Post Processing"] = postProcessingSeconds_ / total * 100;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const std::pair<const char*, double> stages[] = {
        {"Model Compilation", modelCompilationSeconds_},
        {"Audio Loading", audioLoadingSeconds_},
        {"Segmentation", segmentationSeconds_},
        {"Embedding Extraction", embeddingExtractionSeconds_},
        {"Speaker Clustering", speakerClusteringSeconds_},
        {"Post Processing", postProcessingSeconds_},
    };
    // The comparison is strict, so a tie keeps the stage listed first. When every stage is zero,
    // "Model Compilation" is returned.
    const auto* best = &stages[0];
    for (const auto& stage : stages) {
        if (stage.second > best->second) best = &stage;
    }
    return best->first;
}

// ordered_json keeps insertion order, so the keys come out in field order.
nlohmann::ordered_json encodeChunkEmbedding(const ChunkEmbedding& value) {
    return nlohmann::ordered_json{
        {"speakerId", value.speakerId},
        {"chunkIndex", value.chunkIndex},
        {"speakerIndex", value.speakerIndex},
        {"startTimeSeconds", value.startTimeSeconds},
        {"endTimeSeconds", value.endTimeSeconds},
        {"embedding256", value.embedding256},
        {"rho128", value.rho128},
    };
}

using strict_json::requireInteger;
using strict_json::requireKey;
using strict_json::requireNumber;
using strict_json::requireNumbers;

ChunkEmbedding decodeChunkEmbedding(const nlohmann::ordered_json& json) {
    const auto& speakerId = requireKey(json, "speakerId");
    // A non-string id raises a type_error (id 302) carrying the offending object, so it surfaces
    // as the same nlohmann::json::exception family as the other field failures.
    if (!speakerId.is_string()) throw nlohmann::ordered_json::type_error::create(302, "speakerId must be a string", &json);
    ChunkEmbedding decoded;
    decoded.speakerId = speakerId.get<std::string>();
    decoded.chunkIndex = requireInteger(json, "chunkIndex");
    decoded.speakerIndex = requireInteger(json, "speakerIndex");
    decoded.startTimeSeconds = requireNumber(json, "startTimeSeconds");
    decoded.endTimeSeconds = requireNumber(json, "endTimeSeconds");
    // The 256-named vector is read as floats and the 128-named one as doubles, matching the member
    // types.
    decoded.embedding256 = requireNumbers<float>(json, "embedding256");
    decoded.rho128 = requireNumbers<double>(json, "rho128");
    return decoded;
}

// Both totals are written along with the six stages, so a decode through stored() restores them
// bit for bit.
nlohmann::ordered_json encodePipelineTimings(const PipelineTimings& value) {
    return nlohmann::ordered_json{
        {"modelCompilationSeconds", value.modelCompilationSeconds()},
        {"audioLoadingSeconds", value.audioLoadingSeconds()},
        {"segmentationSeconds", value.segmentationSeconds()},
        {"embeddingExtractionSeconds", value.embeddingExtractionSeconds()},
        {"speakerClusteringSeconds", value.speakerClusteringSeconds()},
        {"postProcessingSeconds", value.postProcessingSeconds()},
        {"totalInferenceSeconds", value.totalInferenceSeconds()},
        {"totalProcessingSeconds", value.totalProcessingSeconds()},
    };
}

// Decoding goes through stored(), so the totals are the file's own values, even when they disagree
// with the stage sum.
PipelineTimings decodePipelineTimings(const nlohmann::ordered_json& json) {
    return PipelineTimings::stored(
        requireNumber(json, "modelCompilationSeconds"), requireNumber(json, "audioLoadingSeconds"),
        requireNumber(json, "segmentationSeconds"), requireNumber(json, "embeddingExtractionSeconds"),
        requireNumber(json, "speakerClusteringSeconds"), requireNumber(json, "postProcessingSeconds"),
        requireNumber(json, "totalInferenceSeconds"), requireNumber(json, "totalProcessingSeconds"));
}

}  // namespace vocalith
