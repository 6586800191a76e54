/*
 * Decides whether a vocabulary term should replace a span of transcript words by comparing CTC
 * keyword-spotting scores over the span's frames. `evaluateCTCMatch` scores the term's tokens,
 * with and without a word boundary, against the original phrase's tokens inside a margin-widened
 * window. It replaces only when the original score is strictly below the best term score plus an
 * adaptive boost. The same file holds helpers used before that comparison. `checkLengthRatioRules`
 * and `checkStopwordRules` raise or veto thresholds for short words and stopwords, and
 * `tokenRange` merges per-word token ranges for a contiguous span. Numeric results pass through
 * `finite` so that non-finite scores become absent values rather than NaN or infinity downstream.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Two-decimal text used in every debug line and reason string.
std::string formatted(float value) { return StringUtils::fixed(value, 2); }

// The shortest text that reads back as the value, always with a fractional part ("3.0").
std::string defaultText(float value) {
    // Non-finite values are spelled out, because the text must read back as the same value.
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // Adds ".0" when the shortest form looks like an integer, so 3 prints as "3.0" while "0.25"
    // and "1e+20" are left alone.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Turns NaN and infinities into an absent value, so diagnostic fields never hold them.
std::optional<float> finite(float value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Seconds to a frame index, truncated toward zero; nothing when the quotient is not a usable number.
std::optional<int64_t> frames(double seconds, double frameDuration) {
    // Zero, negative, NaN and infinite frame durations are rejected; `!(x > 0)` also catches NaN.
    if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return std::nullopt;
    const double quotient = seconds / frameDuration;
    if (!std::isfinite(quotient)) return std::nullopt;
    // Clamping keeps the cast inside `int64_t` range. Truncation is toward zero, so 1.23 s at 0.08
    // s per frame gives 15, and −0.5 s gives −6.
    constexpr double bound = 9.0e18;
    return static_cast<int64_t>(std::clamp(quotient, -bound, bound));
}

// Splits on single spaces and drops empty pieces, so " a  b " gives ["a", "b"] and an empty string
// gives nothing.
std::vector<std::string> splitAtSpaces(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        const auto space = text.find(' ', start);
        const auto end = space == std::string::npos ? text.size() : space;
        if (end > start) words.push_back(text.substr(start, end - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return words;
}

}  // namespace

// Words that veto a single-word replacement outright in `checkStopwordRules`.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went",
        "come", "comes", "came", "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know",
        "knew", "think", "thought", "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them",
        "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who", "what", "which",
        "where", "when", "how", "why", "just", "also", "only", "even", "still", "now", "here", "there", "very",
        "well", "back", "way", "own", "new", "old", "good", "great", "first", "last"};
    return words;
}

// A shorter list used inside multi-word spans, where a hit only raises the threshold. It leaves
// out entries such as "go", "just" and "first" that the single-word list has.
const std::unordered_set<std::string>& VocabularyRescorer::multiWordStopwords() {
    static const std::unordered_set<std::string> words{
        "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then",
        "than", "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about",
        "into", "over", "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being",
        "am", "have", "has", "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she",
        "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this",
        "that", "these", "those", "who", "what", "which", "where", "when", "how", "why"};
    return words;
}

// Merges token ranges only for a strictly consecutive, in-bounds span whose words each have a
// range that starts where the previous one ended. Ranges (4,7) then (7,9) give (4,9); (4,7) then
// (8,9) give nothing. Any gap, missing range or out-of-range index yields nothing.
std::optional<std::pair<int64_t, int64_t>> VocabularyRescorer::tokenRange(const std::vector<int64_t>& spanIndices,
                                                                          const std::vector<WordTiming>& wordTimings) {
    if (spanIndices.empty()) return std::nullopt;
    const auto count = static_cast<int64_t>(wordTimings.size());
    for (const auto index : spanIndices) {
        if (index < 0 || index >= count) return std::nullopt;
    }
    auto range = wordTimings[static_cast<size_t>(spanIndices.front())].tokenRange;
    if (!range) return std::nullopt;
    for (size_t i = 1; i < spanIndices.size(); ++i) {
        if (spanIndices[i] != spanIndices[i - 1] + 1) return std::nullopt;
        const auto& next = wordTimings[static_cast<size_t>(spanIndices[i])].tokenRange;
        if (!next || next->first != range->second) return std::nullopt;
        range->second = next->second;
    }
    return range;
}

// Returns the similarity threshold to apply for a word against a term. A word that is short in
// absolute length and short relative to the term must clear at least `shortWordSimilarity`;
// otherwise `minSimilarity` is returned unchanged. An empty term also returns it unchanged, which
// avoids dividing by zero.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
    const auto wordLength = StringUtils::characters(normalizedWord).size();
    const auto termLength = StringUtils::characters(vocabTerm).size();
    if (termLength == 0) return minSimilarity;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (ratio >= ContextBiasingConstants::lengthRatioThreshold ||
        wordLength > static_cast<size_t>(ContextBiasingConstants::shortWordMaxLength)) {
        return minSimilarity;
    }
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // The log fires only when the raise matters, that is, when the similarity would have passed
    // the unraised threshold.
    if (debugMode_ && currentSimilarity >= minSimilarity) {
        logger_.debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + formatted(ratio) + "), " +
                      "raising threshold to " + formatted(raised));
    }
    return raised;
}

VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(
    const std::string& normalizedWord, int64_t spanLength, const std::vector<std::string>& spanWords,
    const std::string& vocabTerm, float currentSimilarity) const {
    // Spans under two words, zero included, are vetoed if the word itself is a stopword; the
    // similarity is passed back unchanged.
    if (spanLength < 2) {
        const bool skip = stopwords().contains(normalizedWord);
        if (skip && debugMode_) {
            logger_.debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" +
                          vocabTerm + "'");
        }
        return {skip, currentSimilarity};
    }
    // In a longer span, the first word that is a stopword after normalization raises the threshold
    // to at least `stopwordSpanSimilarity`, and the scan stops there. Such spans are never vetoed.
    for (const auto& word : spanWords) {
        if (!multiWordStopwords().contains(normalizeForSimilarity(word))) continue;
        const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
        if (debugMode_) {
            std::string joined;
            for (const auto& each : spanWords) joined += (joined.empty() ? "" : " ") + each;
            logger_.debug("    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
                          formatted(raised));
        }
        return {false, raised};
    }
    return {false, currentSimilarity};
}

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(
    const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
    const auto frameCount = static_cast<int64_t>(logProbs.size());
    // The window stays empty unless all three conversions succeed, so bad timing scores nothing
    // instead of reading arbitrary frames.
    int64_t searchStart = 0, searchEnd = 0;  // an unusable window scores nothing
    const auto marginFrames = frames(marginSeconds, frameDuration);
    const auto startFrame = frames(candidate.spanStartTime, frameDuration);
    const auto endFrame = frames(candidate.spanEndTime, frameDuration);
    if (marginFrames && startFrame && endFrame) {
        // The margin widens both ends, then the window is clamped to the available frames. For
        // example, 1.0–1.5 s at 0.08 s per frame with a 0.2 s margin gives frames 12 and 18
        // widened to 10–20.
        searchStart = std::max<int64_t>(0, *startFrame - *marginFrames);
        searchEnd = std::min<int64_t>(*endFrame + *marginFrames, frameCount);
    }
    const auto score = [&](const std::vector<int64_t>& tokens) {
        return spotter_.ctcWordSpotConstrained(logProbs, tokens, searchStart, searchEnd).score;
    };

    // The term is scored before the tokenizer check, so even unavailable results report its raw
    // score.
    float vocabScore = score(candidate.vocabTokens);
    // Fallback result when no comparison can run. The original score is negative infinity,
    // `comparisonWasPerformed` is not set, and the replacement is the term text without
    // capitalization adjustment.
    const auto unavailable = [&](std::string reason) {
        CTCMatchResult result;
        result.originalScore = negativeInfinity;
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finite(vocabScore);
        result.replacement = candidate.vocabTerm;
        result.reason = std::move(reason);
        return result;
    };
    if (!ctcTokenizer_) {
        if (debugMode_) {
            logger_.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
        }
        return unavailable("No tokenizer available");
    }

    const std::vector<int64_t>* chosenTokens = &candidate.vocabTokens;
    // Also scores the term encoded without a leading word boundary and keeps whichever scores
    // higher. `chosenTokens` may point at this local vector, which lives until the function
    // returns.
    const auto withoutBoundary = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    if (!withoutBoundary.empty() && withoutBoundary != candidate.vocabTokens) {
        const float alternative = score(withoutBoundary);
        if (alternative > vocabScore) {
            vocabScore = alternative;
            chosenTokens = &withoutBoundary;
        }
    }

    const auto originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        if (debugMode_) logger_.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return unavailable("Empty tokens for original phrase");
    }
    const float originalScore = score(originalTokens);
    const auto tokenCount = static_cast<int64_t>(chosenTokens->size());
    // The boost depends on the token count of whichever encoding won.
    const float boost = config_.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabScore + boost;
    // The comparison is strict, so a tie keeps the original words.
    const bool shouldReplace = originalScore < boosted;

    const auto words = splitAtSpaces(candidate.originalPhrase);
    // Capitalization of the replacement follows the first word of the original phrase, or the
    // whole phrase if it has no non-empty pieces.
    const std::string& firstWord = words.empty() ? candidate.originalPhrase : words.front();
    const std::string comparison = shouldReplace ? ">" : "<=";

    if (debugMode_) {
        char times[96];
        std::snprintf(times, sizeof times, "    TDT span: [%.2f-%.2fs]", candidate.spanStartTime,
                      candidate.spanEndTime);
        // With adaptive thresholds on, the log shows the computed boost alongside the base weight
        // and token count; otherwise it shows the base weight alone.
        const std::string boostText = config_.useAdaptiveThresholds
                                          ? "adaptive=" + formatted(boost) + " (base=" + defaultText(cbw) +
                                                ", tokens=" + std::to_string(tokenCount) + ")"
                                          : formatted(cbw);
        logger_.debug(std::string("  ") + (candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" +
                      candidate.originalPhrase + "' vs '" + candidate.vocabTerm + "' (sim=" +
                      formatted(candidate.similarity) + ", span=" + std::to_string(candidate.spanLength) + ")");
        logger_.debug(times);
        logger_.debug("    CTC('" + candidate.originalPhrase + "'): " + formatted(originalScore));
        logger_.debug("    CTC('" + candidate.vocabTerm + "' [" +
                      (chosenTokens == &candidate.vocabTokens ? "boundary" : "no-boundary") + "]): " +
                      formatted(vocabScore) + " + cbw=" + boostText + " = " + formatted(boosted));
        logger_.debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " + comparison +
                      " original)");
    }

    CTCMatchResult result;
    result.shouldReplace = shouldReplace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    // Non-finite scores and boosts become absent here; `recordCandidateEvidence` relies on that to
    // detect missing numeric evidence.
    result.rawVocabularyCTCScore = finite(vocabScore);
    result.rawOriginalCTCScore = finite(originalScore);
    result.effectiveBoost = finite(boost);
    result.replacement = preserveCapitalization(firstWord, candidate.vocabTerm);
    // The reason embeds " > " or " <= ", which `nonNumericComparisonReason` looks for when a score
    // turns out to be unusable.
    result.reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                    candidate.vocabTerm + "'=" + formatted(boosted) + " " + comparison + " '" +
                    candidate.originalPhrase + "'=" + formatted(originalScore);
    return result;
}

}  // namespace vocalith
