/*
 * Rebuilds speaker segments from windowed segmentation. Each window's local speakers are mapped
 * through their hard cluster indices onto one global frame grid, where per-frame votes and an
 * averaged local speaker count decide which clusters are active. buildSegments does the whole
 * pass: it optionally lets applyZeroVoteReembed fill one-speaker frames that no cluster voted for,
 * then sweeps the grid into per-cluster segments and hands them to mergeSegments and then
 * sanitize, which may call excludeOverlaps. buildSpeakerDatabase works on its own and averages
 * segment embeddings per label. Every config value is read from the copy stored at construction.
 */
#include "Vocalith/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "Vocalith/Diarizer/Offline/Utils/ZeroVoteReembedder.hpp"

namespace vocalith {
namespace {

// Past this many grid cells the input is not a recording we could have segmented.
constexpr double kMaxGridCells = 1e9;

// Maps any value into [0, 1]. The negated comparison sends NaN and every non-positive value to 0,
// so 1.4 gives 1 and -0.2 gives 0.
float clampUnit(float value) {
    if (!(value > 0)) return 0;  // NaN too
    return value > 1 ? 1 : value;
}

// Sort key that keeps the ordering strict even for a NaN start.
float startKey(const TimedSpeakerSegment& segment) {
    // A NaN start is treated as +infinity, so such segments sort after all others.
    return std::isnan(segment.startTimeSeconds) ? std::numeric_limits<float>::infinity() : segment.startTimeSeconds;
}

// The sort is stable, so segments with equal starts keep their emission order, which decides which
// one mergeSegments keeps as the running segment.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) { return startKey(a) < startKey(b); });
}

// Formats seconds with two decimals for the re-embed log lines.
std::string twoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Running state of one open cluster segment during the sweep in buildSegments: start and end in
// seconds, plus the sum of per-frame mean activations and the frame count used to average them
// into the segment score.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    long frameCount = 0;
};

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config)
    : config_(std::move(config)), logger_("OfflineReconstruction") {}

// Builds segments in four passes over a grid of T frames by W columns: vote accumulation, speaker
// counting, choosing the top-voted clusters per frame, and a sweep that opens and closes one
// segment per cluster. W is at least 1, so the grid is never zero-wide, even with no centroids.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double frameDuration = segmentation.frameDuration;
    // Without a positive, finite frame length, positions cannot be turned into grid indices, so
    // nothing is returned.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0) ||
        !std::isfinite(frameDuration)) {
        return {};
    }
    const size_t K = centroids.size();
    const size_t W = std::max<size_t>(K, 1);
    // Same-speaker pieces separated by at most the larger of the two configured gaps are joined
    // later in mergeSegments.
    const float gapThreshold = static_cast<float>(
        std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff));

    // Only windows that are present in both speakerWeights and chunkOffsets and are counted in
    // numChunks are read, so those arrays may differ in length.
    const size_t windowCount = std::min<size_t>(static_cast<size_t>(segmentation.numChunks),
                                                std::min(segmentation.speakerWeights.size(), segmentation.chunkOffsets.size()));
    // Windows with a non-finite offset cannot be placed on the grid and are left out.
    auto usable = [&](size_t c) { return std::isfinite(segmentation.chunkOffsets[c]) && !segmentation.speakerWeights[c].empty(); };

    // The grid length comes from the furthest window end. For example, a last offset of 8.0 s with
    // 100 frames of 0.02 s ends at 10.0 s, giving ceil(10.0 / 0.02) = 500 frames.
    double coveredEnd = 0;
    for (size_t c = 0; c < windowCount; ++c) {
        if (!std::isfinite(segmentation.chunkOffsets[c])) continue;
        coveredEnd = std::max(coveredEnd, segmentation.chunkOffsets[c] + frameDuration * static_cast<double>(segmentation.numFrames));
    }
    const double frames = std::ceil(coveredEnd / frameDuration);
    // The test is negated so that a NaN or infinite frame count also fails; the product bounds the
    // size of the T-by-W tables below.
    if (!(frames * static_cast<double>(W) <= kMaxGridCells)) {
        logger_.error("Frame grid of " + std::to_string(frames) + " frames is too large; no segments");
        return {};
    }
    // At least one frame, so the clamp to T - 1 below never underflows.
    const size_t T = std::max<size_t>(1, static_cast<size_t>(frames));

    // Per grid frame and cluster, the tables hold the sum and the number of positive activations.
    // localTotal and coverage hold the summed local activity and the number of windows that
    // touched each frame.
    std::vector<std::vector<double>> voteSum(T, std::vector<double>(W, 0.0));
    std::vector<std::vector<double>> voteCount(T, std::vector<double>(W, 0.0));
    std::vector<double> localTotal(T, 0.0), coverage(T, 0.0);

    std::vector<double> activation(W);
    for (size_t c = 0; c < windowCount; ++c) {
        if (!usable(c)) continue;
        // A window without a hard-cluster row gets -2 for every local speaker, which the index
        // check below skips. Such a window still adds to the speaker count but votes for nobody.
        const std::vector<int> noClusters(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2);
        const std::vector<int>& row = c < hardClusters.size() ? hardClusters[c] : noClusters;
        const auto& window = segmentation.speakerWeights[c];
        for (size_t d = 0; d < window.size(); ++d) {
            // Offsets are in seconds and are rounded to the nearest frame: offset 1.0 s, d = 3 and
            // 0.02 s frames give round(1.06 / 0.02) = 53. Indices past either end are clamped onto
            // the first or last frame, and NaN goes to frame 0.
            const double position = std::round((segmentation.chunkOffsets[c] + frameDuration * static_cast<double>(d)) / frameDuration);
            const size_t g = static_cast<size_t>(std::clamp(std::isnan(position) ? 0.0 : position, 0.0, static_cast<double>(T - 1)));
            const auto& weights = window[d];
            std::fill(activation.begin(), activation.end(), 0.0);
            // Several local speakers in one cluster count once, with their largest weight. Indices
            // of -2, or of W and above, are ignored.
            for (size_t j = 0; j < std::min(row.size(), weights.size()); ++j) {
                const int k = row[j];
                if (k >= 0 && static_cast<size_t>(k) < W) {
                    activation[static_cast<size_t>(k)] = std::max(activation[static_cast<size_t>(k)], static_cast<double>(weights[j]));
                }
            }
            // The total uses every local speaker's weight, whether assigned or not, so the count
            // reflects the speech heard even where cluster rows are missing.
            double total = 0;
            for (float weight : weights) total += weight;
            localTotal[g] += total;
            coverage[g] += 1;
            for (size_t k = 0; k < W; ++k) {
                if (activation[k] > 0) {
                    voteSum[g][k] += activation[k];
                    voteCount[g][k] += 1;
                }
            }
        }
    }

    // Mean activation per cluster over the windows that voted for it; it is used only as the
    // segment score.
    std::vector<std::vector<double>> meanActivation(T, std::vector<double>(W, 0.0));
    for (size_t g = 0; g < T; ++g) {
        for (size_t k = 0; k < W; ++k) {
            if (voteCount[g][k] > 0) meanActivation[g][k] = voteSum[g][k] / voteCount[g][k];
        }
    }

    std::vector<int> speakerCount(T, 0);
    std::map<int, size_t> histogram;
    // The count cannot exceed the local speakers per window or the number of columns. The outer
    // max(0.0, ...) keeps it non-negative even when numSpeakers is negative.
    const double countCap = static_cast<double>(std::min<int64_t>(segmentation.numSpeakers, static_cast<int64_t>(W)));
    for (size_t g = 0; g < T; ++g) {
        if (!(coverage[g] > 0)) continue;
        // For example, totals of 1 and 2 from two windows give 1.5, which becomes 2, while 2.5
        // also becomes 2.
        const double rounded = std::nearbyint(localTotal[g] / coverage[g]);  // ties to even
        const double bounded = std::isnan(rounded) ? 0.0 : std::min(countCap, std::max(0.0, rounded));
        speakerCount[g] = static_cast<int>(std::max(0.0, bounded));
        ++histogram[speakerCount[g]];
    }
    // Logs, at debug level only, how many frames have each speaker count.
    if (!histogram.empty()) {
        std::string text = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [count, frameTotal] : histogram) {
            if (!first) text += ", ";
            first = false;
            text += std::to_string(count) + ":" + std::to_string(frameTotal);
        }
        logger_.debug(text);
    }

    // Only clusters that received a vote are placed on a frame: inventing a speaker for unclaimed
    // speech would attribute it to whoever happens to be cluster 0.
    std::vector<std::vector<int>> frameClusters(T);
    std::vector<int> order(W);
    for (size_t g = 0; g < T; ++g) {
        const int n = speakerCount[g];
        if (n < 1) continue;
        for (size_t k = 0; k < W; ++k) order[k] = static_cast<int>(k);
        const auto& sums = voteSum[g];
        // Clusters are sorted by vote sum, highest first; the sort is stable, so equal sums favour
        // the lower cluster index. With count 2 and sums [0.0, 1.4, 1.4], clusters 1 and 2 are
        // picked.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sums[static_cast<size_t>(a)] > sums[static_cast<size_t>(b)]; });
        for (size_t place = 0; place < std::min(W, static_cast<size_t>(n)); ++place) {
            // A frame can therefore get fewer clusters than its count. A count-one frame with no
            // votes at all stays empty, which is exactly what applyZeroVoteReembed looks for.
            if (!(sums[static_cast<size_t>(order[place])] > 0)) break;
            frameClusters[g].push_back(order[place]);
        }
    }

    // Re-embedding needs an embedder and at least one centroid to compare against; voteSum is
    // passed in as the activation sums.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && K >= 1) {
        applyZeroVoteReembed(frameClusters, speakerCount, voteSum, frameDuration, centroids, spanEmbedder);
    }

    // A cluster index beyond the centroid list gets a zero embedding of the first centroid's
    // length.
    const size_t embeddingLength = K > 0 ? centroids[0].size() : 0;
    std::vector<TimedSpeakerSegment> segments;
    auto emit = [&](int k, const Accumulator& accumulator, double end) {
        std::vector<float> embedding;
        if (k >= 0 && static_cast<size_t>(k) < K) {
            embedding.assign(centroids[static_cast<size_t>(k)].begin(), centroids[static_cast<size_t>(k)].end());
        } else {
            embedding.assign(embeddingLength, 0.0f);
        }
        // The segment score is the average of the per-frame mean activations, clamped to [0, 1].
        // Labels are one-based, so cluster 0 becomes S1.
        const double score = accumulator.frameCount == 0 ? accumulator.scoreSum
                                                         : accumulator.scoreSum / static_cast<double>(accumulator.frameCount);
        segments.emplace_back("S" + std::to_string(k + 1), std::move(embedding), static_cast<float>(accumulator.start),
                              static_cast<float>(end), clampUnit(static_cast<float>(score)));
    };

    std::map<int, Accumulator> open;  // ordered, so simultaneous closings follow the cluster index
    // In the sweep, at frame time t every open cluster that is no longer active is emitted ending
    // at t, which equals the end of its last frame; active clusters are then extended by one frame
    // or opened. Cluster 1 active in frames 5 to 7 with 0.02 s frames gives a segment from 0.10 s
    // to 0.16 s.
    for (size_t g = 0; g < T; ++g) {
        const double t = static_cast<double>(g) * frameDuration;
        const auto& active = frameClusters[g];
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(active.begin(), active.end(), it->first) != active.end()) {
                ++it;
                continue;
            }
            if (it->second.start < t) emit(it->first, it->second, t);
            // erase returns the next iterator, so removing entries while iterating stays valid.
            it = open.erase(it);
        }
        for (int k : active) {
            // Frames filled by re-embedding have no votes, so they add a score of 0 and lower the
            // segment's average.
            const double score = static_cast<size_t>(k) < W ? meanActivation[g][static_cast<size_t>(k)] : 0.0;
            auto found = open.find(k);
            if (found != open.end()) {
                found->second.end = t + frameDuration;
                found->second.scoreSum += score;
                found->second.frameCount += 1;
            } else {
                open.emplace(k, Accumulator{t, t + frameDuration, score, 1});
            }
        }
    }
    // Segments still open after the last frame end at the end of their own last frame.
    for (const auto& [k, accumulator] : open) {
        if (accumulator.start < accumulator.end) emit(k, accumulator, accumulator.end);
    }

    // Merging runs before the duration filter, so short pieces joined across small gaps can pass
    // that filter.
    return sanitize(mergeSegments(std::move(segments), gapThreshold));
}

// For each long enough zero-vote run, embeds the run's time span and, when the embedding matches a
// centroid, gives every frame of the run that single cluster. Runs whose embedding or match fails
// keep their current frame lists.
void OfflineReconstruction::applyZeroVoteReembed(std::vector<std::vector<int>>& perFrameClusters,
                                                 const std::vector<int>& speakerCountPerFrame,
                                                 const std::vector<std::vector<double>>& activationSums,
                                                 double frameDuration, const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const {
    const auto runs = ZeroVoteReembedder::detectRuns(speakerCountPerFrame, activationSums, frameDuration,
                                                     config_.zeroVoteReembed.minDurationSeconds);
    // a and b form a half-open frame range, so the span in seconds is [a, b) times frameDuration:
    // frames 100 to 150 at 0.02 s give 2.00 s to 3.00 s.
    for (const auto& [a, b] : runs) {
        const double start = static_cast<double>(a) * frameDuration;
        const double end = static_cast<double>(b) * frameDuration;
        const std::string span = "Zero-vote re-embed [" + twoDecimals(start) + "s\u2013" + twoDecimals(end) + "s]: ";
        std::optional<ZeroVoteReembedder::Assignment> match;
        // An embedder that returns nothing, or an embedding with non-finite values, a mismatched
        // length or a zero norm, leaves match empty.
        if (auto embedding = spanEmbedder(start, end)) {
            match = ZeroVoteReembedder::assignment(std::vector<double>(embedding->begin(), embedding->end()), centroids);
        }
        if (!match) {
            logger_.warning(span + "embedding failed; keeping tie-break assignment");
            continue;
        }
        // Bounded by the grid size in case the run reaches past perFrameClusters.
        for (int frame = a; frame < b && static_cast<size_t>(frame) < perFrameClusters.size(); ++frame) {
            perFrameClusters[static_cast<size_t>(frame)] = {match->bestIndex};
        }
        std::string cosines;
        // Cosines are printed in centroid order, with three decimals.
        for (double cosine : match->cosines) {
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", cosine);
            if (!cosines.empty()) cosines += ", ";
            cosines += text;
        }
        logger_.info(span + "assigned S" + std::to_string(match->bestIndex + 1) + " (cosines [" + cosines + "])");
    }
}

// Sorts by start, then joins each segment into the running one when it has the same label and
// starts no later than gapThreshold after the running end; an overlap gives a negative gap and
// also joins. Only neighbours in start order are compared, so another speaker's segment starting
// between two pieces keeps them apart. The first piece's embedding is kept.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      float gapThreshold) const {
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= static_cast<double>(gapThreshold)) {
            const float d1 = current.durationSeconds();
            const float d2 = next.durationSeconds();
            // Quality is duration-weighted: 2 s at 0.8 joined with 1 s at 0.5 gives (1.6 + 0.5) /
            // 3 = 0.7. Two zero-length pieces are averaged plainly.
            const float quality = d1 + d2 > 0 ? (d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2)
                                              : (current.qualityScore + next.qualityScore) * 0.5f;
            // The end takes the larger of both ends, since a piece contained in the running
            // segment may end earlier.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

// After sorting by start, drops segments shorter than the larger of the embedding and segmentation
// minimum durations, then removes overlaps when exclusive segments are configured.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimumDuration = static_cast<float>(
        std::max(config_.embedding.minSegmentDurationSeconds, config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.durationSeconds() >= minimumDuration) kept.push_back(std::move(segment));
    }
    if (config_.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
    return kept;
}

// Walks the segments in start order and trims each to begin at the end of the previous kept
// segment. A segment is dropped when nothing, or less than the minimum embedding duration, is
// left. Every kept segment ends after the one before it, so output.back() always holds the latest
// end.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const float minimumDuration = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> output;
    for (const auto& segment : segments) {
        const float s = segment.startTimeSeconds;
        const float e = segment.endTimeSeconds;
        const float u = output.empty() ? s : std::max(s, output.back().endTimeSeconds);
        if (!(e > u) || e - u < minimumDuration) continue;
        // Quality shrinks with the kept fraction: a segment from 2 s to 4 s trimmed to start at 3
        // s keeps half, so a quality of 0.8 becomes 0.4.
        const float factor = e - s > 0 ? (e - u) / (e - s) : 1.0f;
        const float quality = std::max(0.0f, std::min(1.0f, segment.qualityScore * factor));
        output.emplace_back(segment.speakerId, segment.embedding, u, e, quality);
    }
    return output;
}

// Averages embeddings per label, each segment counting once regardless of its duration: two S1
// segments with [1, 3] and [3, 5] give [2, 4]. The first segment's embedding fixes the length.
std::unordered_map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    struct Sum {
        std::vector<float> values;
        size_t count = 0;
    };
    std::unordered_map<std::string, Sum> sums;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId);
        Sum& sum = it->second;
        if (inserted) {
            sum.values = segment.embedding;
        } else {
            // Embeddings of one speaker share a length; a stray one only adds over the common prefix.
            for (size_t k = 0; k < std::min(sum.values.size(), segment.embedding.size()); ++k) {
                sum.values[k] += segment.embedding[k];
            }
        }
        ++sum.count;
    }
    std::unordered_map<std::string, std::vector<float>> database;
    for (auto& [speaker, sum] : sums) {
        // The count is at least 1 for every entry, so the scale is finite.
        const float scale = 1.0f / static_cast<float>(sum.count);
        for (float& value : sum.values) value *= scale;
        database.emplace(speaker, std::move(sum.values));
    }
    return database;
}

}  // namespace vocalith
