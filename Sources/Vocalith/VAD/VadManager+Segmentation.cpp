/*
 * Turns per-chunk voice probabilities into speech ranges. A range opens at a chunk at or above the
 * speech threshold and closes once chunks stay below a lower negative threshold for the minimum
 * silence. Short ranges are dropped, over-long ones are split at a remembered silence, and the
 * survivors are padded. segmentSpeech runs the detector when needed and reports seconds, and
 * segmentSpeechAudio copies each range's samples.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "Vocalith/VAD/VadManager.hpp"

namespace vocalith {

namespace {

// A silence seen inside an open range, long enough to cut at, with the lowest probability it
// contained.
struct CandidateSilence {
    int64_t start = 0;
    int64_t duration = 0;
    float minProbability = 1.0f;
    int64_t end() const { return start + duration; }
};

// Longest first, the earliest on ties (candidates are kept in time order).
std::optional<CandidateSilence> longest(const std::vector<CandidateSilence>& candidates, float maxProbability) {
    std::optional<CandidateSilence> best;
    for (const auto& candidate : candidates) {
        // Written as a negation so that a NaN minimum is skipped too.
        if (!(candidate.minProbability <= maxProbability)) continue;
        if (!best || candidate.duration > best->duration) best = candidate;
    }
    return best;
}

}  // namespace

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          int64_t audioLengthSamples, float threshold,
                                                                          const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;
    const int64_t length = audioLengthSamples;
    const float speech = threshold;
    const float negative = config.effectiveNegativeThreshold(threshold);
    const int64_t minSpeech = VadSegmentationConfig::samples(config.minSpeechDuration);
    const int64_t minSilence = VadSegmentationConfig::samples(config.minSilenceDuration);
    const int64_t padding = VadSegmentationConfig::samples(config.speechPadding);
    const bool limited = std::isfinite(config.maxSpeechDuration);
    // The limit is shortened by one chunk and both paddings so the padded range stays within
    // maxSpeechDuration; an infinite duration disables splitting.
    const int64_t maxSpeech =
        limited ? std::max<int64_t>(0, VadSegmentationConfig::samples(config.maxSpeechDuration) - chunkSize - 2 * padding) : 0;
    const int64_t minCutSilence = VadSegmentationConfig::samples(config.minSilenceAtMaxSpeech);

    bool triggered = false;
    int64_t speechStart = 0;
    std::optional<int64_t> silenceStart;
    std::optional<float> silenceMin;
    std::vector<CandidateSilence> candidates;

    const auto addRange = [&](int64_t end) {
        // Ranges shorter than minSpeech are dropped, and the end is clamped to the audio length.
        if (end > speechStart && end - speechStart >= minSpeech) ranges.push_back({speechStart, std::min(end, length)});
    };
    // Closes only once the silence has lasted minSilence, ending the range where the silence
    // began.
    const auto closeAfterSilence = [&](int64_t c) {
        if (c - *silenceStart < minSilence) return;
        addRange(*silenceStart);
        triggered = false;
        silenceStart.reset();
        silenceMin.reset();
        candidates.clear();
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const int64_t c = static_cast<int64_t>(i) * chunkSize;
        // Chunk i starts at sample i × chunkSize; a NaN probability counts as silence.
        const float p = std::isnan(probabilities[i]) ? 0.0f : probabilities[i];

        if (p >= speech) {
            // Speech resumes: a silence longer than minSilenceAtMaxSpeech is kept as a split
            // point.
            if (silenceStart && c - *silenceStart > minCutSilence) {
                candidates.push_back({*silenceStart, c - *silenceStart, silenceMin.value_or(1.0f)});
            }
            silenceStart.reset();
            silenceMin.reset();
            if (!triggered) {
                triggered = true;
                speechStart = c;
                // The opening chunk starts the range and needs no further checks.
                continue;
            }
        }
        if (!triggered) continue;

        // Forced split: the longest silence whose lowest probability is at most
        // silenceThresholdForSplit wins. Failing that, it takes the longest of all or the most
        // recent one, per useMaxPossibleSilenceAtMaxSpeech. With no candidate, the range is cut at
        // this chunk.
        if (limited && c - speechStart > maxSpeech) {
            std::optional<CandidateSilence> chosen = longest(candidates, config.silenceThresholdForSplit);
            if (!chosen && !candidates.empty()) {
                chosen = config.useMaxPossibleSilenceAtMaxSpeech ? longest(candidates, std::numeric_limits<float>::infinity()) : candidates.back();
            }
            addRange(chosen ? chosen->start : c);
            candidates.clear();
            // The speech goes on from the end of the chosen silence, or from this very chunk when no silence
            // could be used and the chunk is not silent: a forced cut must not drop a speech chunk.
            const bool fromSilence = chosen && chosen->end() < c;
            if (!fromSilence && !(p >= negative)) {
                triggered = false;
                silenceStart.reset();
                silenceMin.reset();
                continue;
            }
            speechStart = fromSilence ? chosen->end() : c;
            if (p >= negative) {
                silenceStart.reset();
                silenceMin.reset();
            } else {
                silenceStart = c;
                silenceMin = p;
                closeAfterSilence(c);
            }
            continue;
        }

        // A chunk between the two thresholds neither starts nor breaks a silence, so a silence
        // already begun keeps counting through it.
        if (p >= negative) continue;
        if (!silenceStart) silenceStart = c;
        silenceMin = silenceMin ? std::min(p, *silenceMin) : p;
        closeAfterSilence(c);
    }
    // A range still open at the end runs to the audio length, if it is long enough.
    if (triggered && speechStart < length && length - speechStart >= minSpeech) ranges.push_back({speechStart, length});
    if (ranges.empty()) return ranges;

    // Pad every range; neighbours closer than two paddings share the gap between them.
    const std::vector<SampleRange> found = ranges;
    ranges.front().start = std::max<int64_t>(0, found.front().start - padding);
    for (std::size_t i = 0; i + 1 < found.size(); ++i) {
        const int64_t gap = found[i + 1].start - found[i].end;
        // Example: padding 80 and a gap of 100 give a share of 50, so the two ranges meet in the
        // middle of the gap instead of overlapping.
        const int64_t share = gap < 2 * padding ? gap / 2 : padding;
        ranges[i].end = std::min(found[i].end + share, length);
        ranges[i + 1].start = std::max<int64_t>(0, found[i + 1].start - share);
    }
    ranges.back().end = std::min(found.back().end + padding, length);

    std::vector<SampleRange> clamped;
    clamped.reserve(ranges.size());
    for (const auto& range : ranges) {
        // Clamps each range into [0, length] and drops any range left empty.
        const int64_t s = std::max<int64_t>(0, std::min(range.start, length));
        const int64_t e = std::max(s, std::min(range.end, length));
        if (s < e) clamped.push_back({s, e});
    }
    return clamped;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    config.validate();
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    // The threshold is chosen by the segmentation config, given the detector's defaultThreshold.
    const float threshold = config.speechThreshold(config_.defaultThreshold);
    std::vector<VadSegment> segments;
    for (const auto& range : detectSpeechSampleRanges(probabilities, totalSamples, threshold, config)) {
        // Sample ranges become seconds by dividing by sampleRate.
        const int64_t s = std::clamp<int64_t>(range.start, 0, totalSamples);
        const int64_t e = std::clamp<int64_t>(range.end, s, totalSamples);
        segments.push_back({static_cast<double>(s) / sampleRate, static_cast<double>(e) / sampleRate});
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    config.validate();
    // Runs the detector over the samples first; its results then drive the overload above.
    const auto results = processAudioSamples(samples);
    return segmentSpeech(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    const int64_t count = static_cast<int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    for (const auto& segment : segmentSpeech(samples, config)) {
        // Seconds are turned back into samples and clamped, so a rounded index cannot pass the end
        // of the buffer.
        const int64_t s = std::clamp<int64_t>(segment.startSample(sampleRate), 0, count);
        const int64_t e = std::clamp<int64_t>(segment.endSample(sampleRate), s, count);
        pieces.emplace_back(samples.begin() + s, samples.begin() + e);
    }
    return pieces;
}

}  // namespace vocalith
