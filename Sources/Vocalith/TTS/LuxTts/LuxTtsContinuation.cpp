/*
 * Implements the rules for speaking a long text span by span, as stateless static helpers. A
 * caller sizes spans with maxSpanTokens and cuts the token ids with chunks. It spreads text pauses
 * over the spans with textPausePositions and spanPauseAllowances, and adds each span's own
 * punctuation pauses with expectedPauseCount. After each pass, speechRuns and innerPauseCount
 * measure the gaps in the audio, fitPromptLength turns it into the next prompt, and
 * appendWithCrossfade splices it onto the output.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsContinuation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/Shared/TtsText.hpp"

namespace vocalith {

// The cap is the smaller of the room left beside the prompt (maxTokens − 1 − promptTokenCount) and
// continuationSpanTokens; 40 prompt tokens give min(215, 102) = 102.
int LuxTtsContinuation::maxSpanTokens(int promptFrames, int promptTokenCount, double speed) {
    long long cap =
        std::min<long long>(static_cast<long long>(LuxTtsConstants::maxTokens - 1) - promptTokenCount,
                            LuxTtsConstants::continuationSpanTokens);
    // With a usable prompt the frame budget may lower the cap: 300 frames over 50 tokens is 6
    // frames per token, so speed 1 gives floor(468 / 6) = 78 tokens.
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0) {
        const double framesPerToken = static_cast<double>(promptFrames) / promptTokenCount;
        const double budget =
            std::floor(speed * LuxTtsConstants::continuationSpanFrameBudget / framesPerToken);
        // A budget beyond the token cap (or not finite) leaves the cap as it is.
        if (std::isfinite(budget) && budget < static_cast<double>(cap)) cap = static_cast<long long>(budget);
    }
    // Never below 1, even when the prompt fills the token limit and the cap went negative.
    return static_cast<int>(std::max<long long>(cap, 1));
}

// Splits tokenIds into the fewest spans of at most maxTokens tokens. Each cut lies near an even
// share of what is left, and lands right after a boundary token when one is within radius.
std::vector<std::vector<int>> LuxTtsContinuation::chunks(const std::vector<int>& tokenIds, int maxTokens,
                                                         const TokenSet& boundaryTokenIds) {
    const long long length = static_cast<long long>(tokenIds.size());
    if (length == 0) return {};
    maxTokens = std::max(maxTokens, 1);
    if (maxTokens >= length) return {tokenIds};
    // For example, 250 tokens at 102 per span give 3 spans, and the radius is 102 / 4 = 25.
    const long long count = (length + maxTokens - 1) / maxTokens;
    const long long radius = std::max(maxTokens, 4) / 4;
    std::vector<std::vector<int>> spans;
    long long start = 0;
    for (long long cut = 0; cut + 1 < count; ++cut) {
        const long long remaining = count - cut;
        const long long ideal = start + std::llround(static_cast<double>(length - start) / remaining);
        // lo and hi leave every later span between one and maxTokens tokens; for the first cut of
        // 250 that is lo = max(1, 250 − 204) = 46 and hi = min(102, 248) = 102, around an ideal of
        // round(250 / 3) = 83.
        const long long lo = std::max(start + 1, length - (remaining - 1) * maxTokens);
        const long long hi = std::min(start + maxTokens, length - (remaining - 1));
        long long chosen = -1;
        for (long long j = std::max(ideal - radius, lo); j <= std::min(ideal + radius, hi); ++j) {
            // A cut at j follows token j − 1, so it counts only when that token is a space or
            // pause mark; the nearest such cut wins, and on a tie the lower one stays.
            if (j < 1 || !boundaryTokenIds.count(tokenIds[j - 1])) continue;
            if (chosen < 0 || std::llabs(j - ideal) < std::llabs(chosen - ideal)) chosen = j;
        }
        // No boundary within reach: the even cut, clamped into [lo, hi].
        if (chosen < 0) chosen = std::min(hi, std::max(lo, ideal));
        spans.emplace_back(tokenIds.begin() + start, tokenIds.begin() + chosen);
        start = chosen;
    }
    spans.emplace_back(tokenIds.begin() + start, tokenIds.end());
    return spans;
}

// Returns the relative place (index / character count) of each ellipsis, quote, bracket or
// guillemet, with three dots counted once at the first dot; "Hi... (ok)" has 10 characters and
// gives 0.2, 0.6 and 0.9.
std::vector<double> LuxTtsContinuation::textPausePositions(std::string_view text) {
    const auto characters = TtsText::characters(text);
    const size_t n = characters.size();
    static const std::vector<std::string_view> marks = {"\u2026", "\"", "(",      ")",
                                                        "[",      "]",  "\u00AB", "\u00BB"};
    std::vector<double> positions;
    size_t i = 0;
    while (i < n) {
        if (i + 2 < n && characters[i] == "." && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(static_cast<double>(i) / n);
            i += 3;
            continue;
        }
        if (std::find(marks.begin(), marks.end(), characters[i]) != marks.end())
            positions.push_back(static_cast<double>(i) / n);
        ++i;
    }
    return positions;
}

std::vector<int> LuxTtsContinuation::spanPauseAllowances(const std::vector<int>& spanLengths,
                                                         const std::vector<double>& positions) {
    std::vector<int> allowances(spanLengths.size(), 0);
    if (spanLengths.empty()) return allowances;
    long long total = 0;
    for (const int length : spanLengths) total += length;
    if (total <= 0) return allowances;
    for (const double position : positions) {
        const double scaled = position * static_cast<double>(total);
        // NaN or below zero lands in the first span, past the end in the last.
        long long t = 0;
        // At or past the end, t equals total, no span end exceeds it, and the clamp below picks
        // the last span.
        if (scaled >= static_cast<double>(total))
            t = total;
        else if (scaled > 0)
            t = static_cast<long long>(scaled);
        size_t k = 0;
        long long end = 0;
        for (; k < spanLengths.size(); ++k) {
            end += spanLengths[k];
            if (end > t) break;
        }
        allowances[std::min(k, spanLengths.size() - 1)] += 1;
    }
    return allowances;
}

// Counts pause-mark tokens before the span's trailing run of spaces and marks, so closing marks
// are not counted; the tokens [a , b . space] give 1.
int LuxTtsContinuation::expectedPauseCount(const std::vector<int>& span, const TokenSet& pauseTokenIds,
                                           const TokenSet& boundaryTokenIds) {
    size_t end = span.size();
    while (end > 0 && boundaryTokenIds.count(span[end - 1])) --end;
    int count = 0;
    for (size_t i = 0; i < end; ++i)
        if (pauseTokenIds.count(span[i])) ++count;
    return count;
}

// Skips trailing spaces but stops at the last pause mark, so a span ending in ". " gives true and
// one ending in "a " gives false.
bool LuxTtsContinuation::endsWithPausePunctuation(const std::vector<int>& span, const TokenSet& pauseTokenIds,
                                                  const TokenSet& boundaryTokenIds) {
    size_t end = span.size();
    while (end > 0 && boundaryTokenIds.count(span[end - 1]) && !pauseTokenIds.count(span[end - 1])) --end;
    return end > 0 && pauseTokenIds.count(span[end - 1]) > 0;
}

// Cuts the audio into 10 ms windows and returns runs of consecutive windows whose mean energy
// exceeds a fixed fraction of the squared peak. Runs shorter than 50 ms are dropped, and a
// trailing partial window is ignored.
LuxTtsContinuation::SpeechRuns LuxTtsContinuation::speechRuns(std::span<const float> samples,
                                                              int sampleRate) {
    SpeechRuns result;
    if (sampleRate <= 0 || samples.empty()) return result;
    // windowSize is set before the early returns below, so callers can always turn window indices
    // into samples.
    const int window = std::max(sampleRate / 100, 1);
    result.windowSize = window;
    if (samples.size() < static_cast<size_t>(window)) return result;
    float peak = 0;
    for (const float sample : samples)
        if (std::fabs(sample) > peak) peak = std::fabs(sample);  // NaN never raises the peak
    if (!(peak > 0) || !std::isfinite(peak)) return result;
    const float threshold = peak * peak * 3.1622778e-5f;
    // At 24000 Hz the window is 240 samples and minRun is ceil(1200 / 240) = 5 windows.
    const int minRun = std::max(1, static_cast<int>(std::ceil(sampleRate * 0.05 / window)));
    const size_t windows = samples.size() / window;
    int runStart = -1;
    // Ends any open run at window end, keeping it only if it reaches minRun.
    const auto close = [&](int end) {
        if (runStart >= 0 && end - runStart >= minRun) result.runs.push_back({runStart, end});
        runStart = -1;
    };
    for (size_t k = 0; k < windows; ++k) {
        double energy = 0;
        for (int i = 0; i < window; ++i) {
            const double sample = samples[k * window + i];
            energy += sample * sample;
        }
        const bool loud = static_cast<float>(energy / window) > threshold;
        if (loud && runStart < 0) runStart = static_cast<int>(k);
        if (!loud) close(static_cast<int>(k));
    }
    close(static_cast<int>(windows));
    return result;
}

// Counts the gaps of at least pauseMinimumSeconds between neighbouring runs; at 48000 Hz the
// window is 480 samples and minGap is ceil(3840 / 480) = 8 windows.
int LuxTtsContinuation::innerPauseCount(const SpeechRuns& runs, int sampleRate) {
    if (runs.runs.size() < 2) return 0;
    const int window = std::max(runs.windowSize, 1);
    const int minGap = std::max(
        1,
        static_cast<int>(std::ceil(std::max(sampleRate, 0) * LuxTtsConstants::pauseMinimumSeconds / window)));
    int count = 0;
    for (size_t i = 1; i < runs.runs.size(); ++i)
        if (runs.runs[i].start - runs.runs[i - 1].end >= minGap) ++count;
    return count;
}

// Zero-pads or truncates to frames × hopLength samples, so the prompt matches the reported frame
// count; a negative count empties it.
void LuxTtsContinuation::fitPromptLength(std::vector<float>& samples, int frames) {
    samples.resize(static_cast<size_t>(std::max(frames, 0)) * LuxTtsConstants::hopLength, 0.0f);
}

void LuxTtsContinuation::appendWithCrossfade(std::span<const float> segment, std::vector<float>& output,
                                             int crossfadeSamples) {
    if (segment.empty()) return;
    if (output.empty()) {
        output.assign(segment.begin(), segment.end());
        return;
    }
    // The overlap n is the shortest of the segment, the output and crossfadeSamples.
    const long long n = std::min<long long>(
        {static_cast<long long>(segment.size()), static_cast<long long>(output.size()), crossfadeSamples});
    if (n < 1) {
        output.insert(output.end(), segment.begin(), segment.end());
        return;
    }
    const size_t base = output.size() - static_cast<size_t>(n);
    if (n == 1) {
        // A single overlapping sample cannot ramp, so it takes the average of the two.
        output[base] = (output[base] + segment[0]) / 2;
    } else {
        for (long long i = 0; i < n; ++i) {
            // The new segment's weight rises linearly from 0 to 1 across the overlap; with n = 3
            // the weights are 0, 0.5 and 1.
            const float a = static_cast<float>(i) / static_cast<float>(n - 1);
            output[base + i] = (1 - a) * output[base + i] + a * segment[i];
        }
    }
    output.insert(output.end(), segment.begin() + n, segment.end());
}

}  // namespace vocalith
