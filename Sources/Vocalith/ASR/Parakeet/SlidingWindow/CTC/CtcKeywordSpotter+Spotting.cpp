/*
 * Finds custom-vocabulary terms in CTC log-probabilities and places them in time.
 * spotKeywordsWithLogProbs turns audio into per-frame log-probabilities, in one pass or in
 * overlapping windows. It then hands the rows to spotKeywordsFromLogProbs, which runs
 * CtcDPAlgorithm::ctcWordSpotMultiple for each term against a score threshold.
 * ctcWordSpotConstrained scores a single token sequence inside a chosen frame range, using the
 * last column of the same dynamic program.
 */
#include <algorithm>
#include <limits>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    // Audio longer than one model window of 240000 samples goes through overlapping windows. Audio
    // of that length or shorter is run as a single window.
    const auto logProbs = static_cast<int64_t>(audioSamples.size()) > maxModelSamples
                              ? computeLogProbsChunked(audioSamples)
                              : computeWithStagedModels(audioSamples.data(), static_cast<int64_t>(audioSamples.size()));
    return spotKeywordsFromLogProbs(logProbs.logProbs, logProbs.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const std::vector<std::vector<float>>& logProbs, double frameDuration,
    const CustomVocabularyContext& customVocabulary, std::optional<float> minScore) const {
    // With no frames, the result is default-constructed: no detections, no rows, zero frames.
    if (logProbs.empty()) return {};
    SpotKeywordsResult result;
    result.totalFrames = static_cast<int64_t>(logProbs.size());
    for (const auto& term : customVocabulary.terms) {
        const auto length = static_cast<int64_t>(StringUtils::characters(term.text).size());
        if (length < customVocabulary.minTermLength) {
            if (debugMode_) {
                logger_.debug("Skipping short term '" + term.text + "' (" + std::to_string(length) + " < " +
                              std::to_string(customVocabulary.minTermLength) + ")");
            }
            continue;
        }
        // CTC-specific token ids are preferred over the general ones. A term with neither set, or
        // with an empty list, yields no detections.
        const auto& ids = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!ids || ids->empty()) continue;

        // Without minScore, the default threshold applies whatever the term's length. With
        // minScore, each token beyond the baseline count lowers it by the per-token relaxation.
        // For example, 5 tokens against a baseline of 3 give an extra of 2, so the threshold is
        // minScore minus twice the relaxation.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            const int64_t extra =
                std::max<int64_t>(0, static_cast<int64_t>(ids->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extra) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        for (const auto& occurrence : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *ids, threshold, true, blankId_)) {
            // Times are frame indices times frameDuration. endTime comes from endFrame, which is
            // one past the term's last token frame.
            result.detections.push_back({term, occurrence.score, result.totalFrames, occurrence.startFrame,
                                         occurrence.endFrame, static_cast<double>(occurrence.startFrame) * frameDuration,
                                         static_cast<double>(occurrence.endFrame) * frameDuration});
        }
    }
    // The rows and frame duration are returned even when no term is found, so callers can run
    // further searches on them.
    result.logProbs = logProbs;
    result.frameDuration = frameDuration;
    return result;
}

CtcDPAlgorithm::Occurrence CtcKeywordSpotter::ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                                                     const std::vector<int64_t>& keywordTokens,
                                                                     int64_t searchStartFrame,
                                                                     int64_t searchEndFrame) const {
    // The range is clamped to the available frames. A window with fewer frames than tokens cannot
    // give each token a frame, so it returns minus infinity with start and end both at a.
    const int64_t a = std::max<int64_t>(0, searchStartFrame);
    const int64_t b = std::min<int64_t>(searchEndFrame, static_cast<int64_t>(logProbs.size()));
    const auto tokens = static_cast<int64_t>(keywordTokens.size());
    if (keywordTokens.empty() || a >= b || b - a < tokens) {
        return {-std::numeric_limits<float>::infinity(), a, a};
    }
    // The span views the frames without copying them. Frame indices from the DP are relative to
    // the window, so they are shifted back by a below.
    const std::span<const std::vector<float>> window(logProbs.data() + a, static_cast<size_t>(b - a));
    const auto column = CtcDPAlgorithm::fillLastColumn(window, keywordTokens, blankId_);
    float best = CtcDPAlgorithm::unreachable;
    size_t bestFrame = 0;
    // Only end positions from the token count upward are considered. The strict comparison keeps
    // the earliest end among equal scores.
    for (size_t t = keywordTokens.size(); t <= window.size(); ++t) {
        if (column.dp[t] > best) {
            best = column.dp[t];
            bestFrame = t;
        }
    }
    // Dividing by the non-wildcard count makes the score per real token. When every token is a
    // wildcard, the raw sum is kept.
    const int64_t counted = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
    const float score = counted > 0 ? best / static_cast<float>(counted) : best;
    return {score, a + column.backtrack[bestFrame], a + column.lastMatch[bestFrame]};
}

}  // namespace vocalith
