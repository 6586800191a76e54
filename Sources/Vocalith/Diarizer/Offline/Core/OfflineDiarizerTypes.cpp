/*
 * Builds, derives and checks the offline diarizer's configuration, and counts clusters in VBx
 * results. flat maps a long positional argument list onto the nested config groups. The speaker
 * helpers return edited copies. samplesPerWindow and samplesPerStep turn seconds into sample
 * counts. validate throws on the first out-of-range setting. The two VBxOutput counts use
 * per-embedding assignments when they exist, then mixture weights, then the stored cluster count.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

#include <algorithm>
#include <set>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"

namespace vocalith {

// Whatever arguments are passed, flat leaves the speaker-count limits unset, keeps constrained
// assignment on, disables zero-vote re-embedding and hides chunk embeddings.
OfflineDiarizerConfig OfflineDiarizerConfig::flat(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, int64_t sampleRate,
    double segmentationStepRatio, int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
    double segmentationMinDurationOff, int64_t maxVBxIterations, double convergenceTolerance,
    std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    // The brace lists fill each group's members in declaration order, so reordering fields in the
    // header would silently bind these arguments to different members.
    config.clustering = {clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt, true};
    config.segmentation = {windowDuration,         sampleRate,           segmentationMinDurationOn,
                           segmentationMinDurationOff, segmentationStepRatio, speechOnsetThreshold,
                           speechOffsetThreshold};
    config.embedding = {embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy};
    config.vbx = {maxVBxIterations, convergenceTolerance};
    config.postProcessing = {minGapDuration, exclusiveSegments};
    config.zeroVoteReembed = ZeroVoteReembed::disabled();
    config.export_ = {std::move(embeddingExportPath)};
    config.exposeChunkEmbeddings = false;
    return config;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // With the defaults, 10.0 s × 16000 Hz gives 160000 samples; a fractional product is truncated
    // rather than rounded.
    return truncatedToInt64(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const double window = static_cast<double>(samplesPerWindow());
    // The step is derived from the already truncated window length and is at least one sample, so
    // a zero-length window never gives a zero step; with the defaults, 0.2 × 160000 gives 32000.
    return std::max<int64_t>(1, truncatedToInt64(segmentation.stepRatio * window));
}

// Setting a range clears any exact count, and withSpeakersExactly clears the range, so these two
// helpers never leave both kinds set; each edits a copy and leaves this config unchanged.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakersExactly(int64_t count) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = count;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    return copy;
}

// Only the rules below are enforced; speaker counts, the skip strategy's threshold and the
// zero-vote enabled flag are accepted as they are.
void OfflineDiarizerConfig::validate() const {
    using E = OfflineDiarizationError;
    // Every comparison is written so that NaN fails it.
    const double threshold = clustering.threshold;
    // The interval is open at zero and closed at two, so 0 is rejected and 2 is accepted.
    if (!(threshold > 0 && threshold <= 2)) {
        throw E::invalidConfiguration("clustering.threshold must be within (0, 2], got " + shortestDecimal(threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                      shortestDecimal(clustering.warmStartFa) +
                                      ", Fb=" + shortestDecimal(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      shortestDecimal(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                      shortestDecimal(segmentation.stepRatio));
    }
    // The batch size must lie in 1...32; a value outside that range throws the invalidBatchSize
    // kind rather than invalidConfiguration.
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) {
        throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) {
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) {
        throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    }
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                      shortestDecimal(zeroVoteReembed.minDurationSeconds));
    }
    if (!(segmentation.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) {
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + shortestDecimal(onset));
    }
    const float offset = segmentation.speechOffsetThreshold;
    // The offset may not exceed the onset: onset 0.5 with offset 0.6 is rejected, while offset 0.5
    // passes. The onset is checked first, so a NaN onset throws before this comparison.
    if (!(offset >= 0 && offset <= onset)) {
        throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      shortestDecimal(offset));
    }
}

int64_t VBxOutput::activeClusterCount() const {
    // Without mixture weights the stored numClusters is returned. Otherwise only weights above
    // activeClusterEpsilon count, so pi = {0.6, 0.4, 1e-9} gives 2.
    if (pi.empty()) return numClusters;
    return std::count_if(pi.begin(), pi.end(), [](double weight) { return weight > activeClusterEpsilon; });
}

// Counts the distinct clusters that win at least one gamma row. The strict comparison sends ties
// to the lower index, so rows {0.2, 0.8}, {0.9, 0.1} and {0.3, 0.7} give winners {1, 0} and a
// count of 2.
int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    std::set<size_t> winners;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        size_t best = 0;
        for (size_t k = 1; k < row.size(); ++k) {
            if (row[k] > row[best]) best = k;
        }
        winners.insert(best);
    }
    // When every row is empty there is no winner, and the mixture-weight count is used instead.
    if (winners.empty()) return activeClusterCount();
    return static_cast<int64_t>(winners.size());
}

}  // namespace vocalith
