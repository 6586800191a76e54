/*
 * Turns evaluated candidates into final text and keeps per-candidate evidence consistent with what
 * was actually applied. `decideCandidate` builds a candidate from a word span, runs the CTC
 * comparison, records evidence and queues the candidate as pending only if the comparison passed.
 * `collectSpotterAnchoredCandidates` feeds it spans found by mapping keyword-spotter detections
 * onto word timings. `finalizeReplacements` must run after all candidates are queued. It
 * arbitrates overlaps, writes accepted replacements into `modifiedWords`, rejoins the text and
 * then reconciles evidence outcomes using the candidate IDs. Those IDs are positions in the
 * collector's candidate list, so evidence and pending entries stay linked by number.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// An absent value or a non-finite one both come out absent.
std::optional<float> finiteValue(const std::optional<float>& value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<double> finiteTime(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// similarity / 0.05 in single precision, rounded half away from zero: 0.875 falls in band 18.
float similarityBand(float similarity) {
    // Bands group similarities about 0.05 apart as equal, so near-ties are decided by span length
    // in `arbitratePendingReplacements`.
    const float quotient = similarity / 0.05f;
    return std::round(quotient);
}

std::string joinedWithBlanks(const std::vector<std::string>& words) {
    std::string result;
    for (const auto& word : words) {
        if (!result.empty()) result += ' ';
        result += word;
    }
    return result;
}

std::string fixed2(double value) { return StringUtils::fixed(value, 2); }

}  // namespace

// CTC-specific token IDs take precedence over general ones. The returned pointer refers into
// `term` and is valid only while the term lives.
const std::vector<int64_t>* VocabularyRescorer::termTokens(const CustomVocabularyTerm& term) {
    if (term.ctcTokenIds) return &*term.ctcTokenIds;
    if (term.tokenIds) return &*term.tokenIds;
    return nullptr;
}

// Only reasons carrying a numeric comparison are rewritten, so no score appears in a reason once
// any of the three scores was non-finite.
std::string VocabularyRescorer::nonNumericComparisonReason(const std::string& legacyReason,
                                                           bool comparisonWasPerformed, bool comparisonPassed) {
    if (legacyReason.find(" > ") == std::string::npos && legacyReason.find(" <= ") == std::string::npos) {
        return legacyReason;
    }
    if (!comparisonWasPerformed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (comparisonPassed ? "passed" : "rejected") + ": " +
           "one or more finite diagnostic scores were unavailable";
}

std::optional<int64_t> VocabularyRescorer::recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                                   const CTCMatchResult& result,
                                                                   CandidateEvidenceCollector* collector) {
    if (collector == nullptr) return std::nullopt;
    CandidateEvidence evidence;
    // IDs are the evidence's index in the collector, so they count up from 0 in recording order.
    evidence.candidateID = static_cast<int64_t>(collector->candidates.size());
    evidence.origin = candidate.origin;
    evidence.basePhrase = candidate.originalPhrase;
    evidence.canonicalTerm = candidate.vocabTerm;
    evidence.matchedAlias = candidate.matchedAlias;
    evidence.similarity = candidate.similarity;

    const auto& span = candidate.spanIndices;
    bool fullRun = !span.empty();
    // A word range is set only when the span indices are strictly consecutive; {3,4,5} becomes [3,
    // 6).
    for (size_t i = 1; fullRun && i < span.size(); ++i) fullRun = span[i] == span[i - 1] + 1;
    if (fullRun) evidence.wordRange = {span.front(), span.back() + 1};

    const auto& [first, last] = evidence.wordRange;
    const auto& ranges = collector->baseWordUTF8Ranges;
    // A byte range in the base text is attached only if every word in the range has one. The text
    // between the first word's start and the last word's end must also normalize to the
    // candidate's phrase, so a range that points at different text is dropped.
    if (first < last && first >= 0 && last <= static_cast<int64_t>(ranges.size())) {
        bool allPresent = true;
        for (int64_t i = first; i < last; ++i) allPresent = allPresent && ranges[static_cast<size_t>(i)].has_value();
        if (allPresent) {
            const std::pair<std::size_t, std::size_t> range{ranges[static_cast<size_t>(first)]->first,
                                                            ranges[static_cast<size_t>(last - 1)]->second};
            const auto text = substring(collector->baseText,
                                        {static_cast<int64_t>(range.first), static_cast<int64_t>(range.second)});
            if (text && normalizeForSimilarity(*text) == normalizeForSimilarity(candidate.originalPhrase)) {
                evidence.baseTextUTF8Range = range;
            }
        }
    }

    evidence.rawVocabularyCTCScore = finiteValue(result.rawVocabularyCTCScore);
    evidence.rawOriginalCTCScore = finiteValue(result.rawOriginalCTCScore);
    evidence.effectiveBoost = finiteValue(result.effectiveBoost);
    evidence.tokenRange = candidate.tokenRange;
    evidence.startTime = finiteTime(candidate.spanStartTime);
    evidence.endTime = finiteTime(candidate.spanEndTime);
    // A comparison that ran starts as applied or rejected. `reconcileLegacyOutcomes` may later
    // turn an applied one into superseded.
    if (result.comparisonWasPerformed) {
        evidence.comparisonPassed = result.shouldReplace;
        evidence.legacyOutcome = result.shouldReplace ? LegacyApplicationOutcome::Kind::applied
                                                      : LegacyApplicationOutcome::Kind::rejectedByComparison;
    } else {
        evidence.comparisonPassed = false;
        evidence.legacyOutcome = LegacyApplicationOutcome::Kind::unavailableEvidence;
    }
    // Numeric evidence needs all three values finite; otherwise the reason is rewritten without
    // scores.
    const bool numeric = evidence.rawVocabularyCTCScore && evidence.rawOriginalCTCScore && evidence.effectiveBoost;
    evidence.reason = numeric ? result.reason
                              : nonNumericComparisonReason(result.reason, result.comparisonWasPerformed,
                                                           evidence.comparisonPassed);
    collector->candidates.push_back(std::move(evidence));
    return collector->candidates.back().candidateID;
}

// Orders pending replacements by similarity band (higher first), then by fewer span words, then by
// raw similarity. It then accepts greedily any whose words are all still free. For example, spans
// of 2 words at 0.91 and 1 word at 0.89 both fall in band 18, so the 1-word one is tried first. A
// rejected candidate's ID, when it has one, is reported as superseded.
VocabularyRescorer::ReplacementArbitration VocabularyRescorer::arbitratePendingReplacements(
    const std::vector<PendingReplacement>& pending, const std::set<int64_t>& occupiedIndices) {
    std::vector<const PendingReplacement*> order;
    order.reserve(pending.size());
    for (const auto& replacement : pending) order.push_back(&replacement);
    // NaN similarities sort last and never compare unordered with each other.
    const auto key = [](float value) { return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value; };
    std::stable_sort(order.begin(), order.end(), [&](const PendingReplacement* a, const PendingReplacement* b) {
        const float bandA = key(similarityBand(a->similarity)), bandB = key(similarityBand(b->similarity));
        if (bandA != bandB) return bandA > bandB;
        if (a->candidate.spanIndices.size() != b->candidate.spanIndices.size()) {
            return a->candidate.spanIndices.size() < b->candidate.spanIndices.size();
        }
        return key(a->similarity) > key(b->similarity);
    });

    ReplacementArbitration arbitration;
    // Starts from indices already replaced earlier, and copies them so the caller's set is left
    // untouched.
    std::set<int64_t> taken = occupiedIndices;
    for (const auto* replacement : order) {
        const auto& span = replacement->candidate.spanIndices;
        const bool clashes = std::any_of(span.begin(), span.end(), [&](int64_t index) { return taken.contains(index); });
        if (clashes) {
            if (replacement->candidateID) arbitration.supersededCandidateIDs.insert(*replacement->candidateID);
            continue;
        }
        taken.insert(span.begin(), span.end());
        arbitration.accepted.push_back(*replacement);
    }
    return arbitration;
}

void VocabularyRescorer::reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                                 const std::set<int64_t>& appliedCandidateIDs) {
    for (auto& evidence : candidates) {
        // Only candidates that passed the comparison are changed; rejected and unavailable
        // outcomes stay as recorded.
        if (!evidence.comparisonPassed) continue;
        evidence.legacyOutcome = appliedCandidateIDs.contains(evidence.candidateID)
                                     ? LegacyApplicationOutcome::Kind::applied
                                     : LegacyApplicationOutcome::Kind::supersededByOverlap;
    }
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    const std::vector<PendingReplacement>& pendingReplacements, std::vector<ModifiedWord>& modifiedWords,
    std::set<int64_t>& replacedIndices, std::vector<RescoringResult>& replacements,
    CandidateEvidenceCollector* candidateEvidence) const {
    // Arbitration runs against `replacedIndices` as they stand before this call.
    const auto arbitration = arbitratePendingReplacements(pendingReplacements, replacedIndices);
    std::set<int64_t> applied;
    const auto wordCount = static_cast<int64_t>(modifiedWords.size());
    for (const auto& accepted : arbitration.accepted) {
        const auto& span = accepted.candidate.spanIndices;
        if (span.empty()) continue;
        // Spans come from the word list the words were copied from; a stray index is ignored, not followed.
        for (size_t i = 0; i < span.size(); ++i) {
            if (span[i] < 0 || span[i] >= wordCount) continue;
            // The first word of a span takes the replacement and the rest are emptied, so they
            // vanish from the joined text below. Out-of-range indices are skipped here but still
            // inserted into `replacedIndices`.
            modifiedWords[static_cast<size_t>(span[i])].word = i == 0 ? accepted.result.replacement : std::string();
        }
        replacedIndices.insert(span.begin(), span.end());
        replacements.push_back({accepted.candidate.originalPhrase, accepted.result.originalScore,
                                accepted.result.replacement, accepted.result.boostedVocabScore, true,
                                accepted.result.reason});
        if (accepted.candidateID) applied.insert(*accepted.candidateID);
    }
    // Reconciliation happens only after every accepted replacement is known, so each passed
    // candidate ends as applied or superseded.
    if (candidateEvidence != nullptr) reconcileLegacyOutcomes(candidateEvidence->candidates, applied);

    std::string text;
    for (const auto& word : modifiedWords) {
        // Emptied words are skipped, which keeps multi-word replacements from leaving double
        // spaces.
        if (word.word.empty()) continue;
        if (!text.empty()) text += ' ';
        text += word.word;
    }
    if (debugMode_) {
        logger_.debug("Final: " + text);
        logger_.debug("Replacements: " + std::to_string(replacements.size()));
        logger_.debug("===========================================");
    }
    RescoreOutput output;
    output.text = std::move(text);
    // `wasModified` reflects the whole `replacements` list, including entries the caller passed in
    // before this call.
    output.replacements = replacements;
    output.wasModified = !replacements.empty();
    return output;
}

// Measures distance from each word's midpoint to `center` and skips words whose distance is NaN.
// Ties keep the earlier word because the test is strict.
std::optional<std::pair<int64_t, double>> VocabularyRescorer::nearestWord(const std::vector<WordTiming>& wordTimings,
                                                                          double center) {
    std::optional<std::pair<int64_t, double>> best;
    for (size_t i = 0; i < wordTimings.size(); ++i) {
        const double middle = (wordTimings[i].startTime + wordTimings[i].endTime) / 2.0;
        const double delta = std::abs(middle - center);
        if (std::isnan(delta)) continue;
        if (!best || delta < best->second) best = std::pair<int64_t, double>{static_cast<int64_t>(i), delta};
    }
    return best;
}

std::vector<int64_t> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                     double end, double fallbackRadius) const {
    // A reversed, empty or NaN interval finds nothing.
    if (wordTimings.empty() || !(start < end)) return {};
    std::vector<int64_t> collected;
    for (size_t i = 0; i < wordTimings.size(); ++i) {
        const auto& word = wordTimings[i];
        // The early `break` assumes words are ordered by start time. Both ends are inclusive, so a
        // word touching the interval edge counts.
        if (word.endTime < start) continue;
        if (word.startTime > end) break;
        collected.push_back(static_cast<int64_t>(i));
    }
    if (!collected.empty()) {
        // Keeps only the first unbroken run of indices, so the result is always contiguous.
        size_t runEnd = 1;
        while (runEnd < collected.size() && collected[runEnd] == collected[runEnd - 1] + 1) ++runEnd;
        collected.resize(runEnd);
        return collected;
    }
    // If no word overlaps, the word whose midpoint is nearest the detection's midpoint is used,
    // provided it lies within `fallbackRadius` (inclusive).
    const auto nearest = nearestWord(wordTimings, (start + end) / 2.0);
    if (!nearest) return {};
    const auto& [index, distance] = *nearest;
    const auto& word = wordTimings[static_cast<size_t>(index)].word;
    // Built by concatenation: a fixed buffer would cut a long transcript word out of the line.
    const std::string detection =
        "  [SPOTTER-RESCUE] detection " + fixed2(start) + "\u2013" + fixed2(end) + "s overlaps no word; ";
    if (distance <= fallbackRadius) {
        if (debugMode_) logger_.debug(detection + "using nearest '" + word + "' (" + fixed2(distance) + "s away)");
        return {index};
    }
    if (debugMode_) {
        logger_.debug(detection + "nearest '" + word + "' is " + fixed2(distance) + "s away (> " +
                      fixed2(fallbackRadius) + "s), skipped");
    }
    return {};
}

void VocabularyRescorer::decideCandidate(CandidateOrigin origin, const std::vector<int64_t>& span,
                                         const std::string& phrase, const CustomVocabularyTerm& term,
                                         std::optional<std::string> matchedAlias, float similarity,
                                         const std::vector<WordTiming>& wordTimings,
                                         const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                         float cbw, double marginSeconds,
                                         std::vector<PendingReplacement>& pendingReplacements,
                                         CandidateEvidenceCollector* candidateEvidence) const {
    const auto* tokens = termTokens(term);
    // Terms with no token IDs, and empty spans, produce neither evidence nor a replacement.
    // `span.front()` and `span.back()` index `wordTimings` unchecked, so they must lie inside it.
    if (tokens == nullptr || span.empty()) return;
    CTCMatchCandidate candidate;
    candidate.origin = origin;
    candidate.originalPhrase = phrase;
    candidate.vocabTerm = term.text;
    candidate.matchedAlias = std::move(matchedAlias);
    candidate.vocabTokens = *tokens;
    candidate.similarity = similarity;
    candidate.spanLength = static_cast<int64_t>(span.size());
    candidate.spanIndices = span;
    candidate.tokenRange = tokenRange(span, wordTimings);
    candidate.spanStartTime = wordTimings[static_cast<size_t>(span.front())].startTime;
    candidate.spanEndTime = wordTimings[static_cast<size_t>(span.back())].endTime;
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    // Evidence is recorded for every evaluated candidate, passed or not. The ID is absent when no
    // collector is given, and only passing candidates are queued.
    const auto id = recordCandidateEvidence(candidate, result, candidateEvidence);
    if (!result.shouldReplace) return;
    pendingReplacements.push_back({id, std::move(candidate), std::move(result), similarity});
}

void VocabularyRescorer::collectSpotterAnchoredCandidates(
    const std::vector<WordTiming>& wordTimings, const std::vector<std::vector<float>>& logProbs, double frameDuration,
    float cbw, double marginSeconds, const std::set<std::string>& vocabularyNormalizedSet,
    std::vector<PendingReplacement>& pendingReplacements, CandidateEvidenceCollector* candidateEvidence) const {
    // Detections are sorted by score (NaN last) so that the strongest detection claims each
    // deduplication key first.
    auto detections = spotter_.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, -10.0f).detections;
    if (detections.empty()) return;
    std::stable_sort(detections.begin(), detections.end(), [](const auto& a, const auto& b) {
        const float left = std::isnan(a.score) ? -std::numeric_limits<float>::infinity() : a.score;
        const float right = std::isnan(b.score) ? -std::numeric_limits<float>::infinity() : b.score;
        return left > right;
    });

    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const auto& term = detection.term;
        // Terms shorter than the vocabulary's minimum length, in characters, are ignored.
        if (static_cast<int64_t>(StringUtils::characters(term.text).size()) < vocabulary_.minTermLength) continue;
        const auto indices = wordIndices(wordTimings, detection.startTime, detection.endTime, 0.5);
        // Spans are found with a 0.5 s fallback radius and must cover one to four words.
        if (indices.empty() || indices.size() > 4) continue;
        // The key combines the lowercased term, the first word index and the span length, so the
        // same term over the same words is evaluated only once.
        const std::string key =
            term.textLowercased + ":" + std::to_string(indices.front()) + ":" + std::to_string(indices.size());
        if (!seen.insert(key).second) continue;

        std::vector<std::string> words;
        for (const auto index : indices) words.push_back(wordTimings[static_cast<size_t>(index)].word);
        const std::string phrase = joinedWithBlanks(words);
        const std::string normalized = normalizeForSimilarity(phrase);
        const auto forms = buildNormalizedForms(term);
        const bool isForm = std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalized; });
        // Spans that already read as the term, one of its forms, or any other vocabulary entry are
        // left alone.
        if (normalized == normalizeForSimilarity(term.text) || isForm || vocabularyNormalizedSet.contains(normalized)) {
            continue;
        }
        const auto* tokens = termTokens(term);
        if (tokens == nullptr || tokens->empty()) continue;

        size_t stopwordCount = 0;
        for (const auto& word : words) stopwordCount += stopwords().contains(normalizeForSimilarity(word)) ? 1 : 0;
        // A span made entirely of stopwords is never rescued.
        if (stopwordCount == words.size()) continue;

        float best = 0;
        std::optional<std::string> alias;
        // Keeps the most similar form and its alias. The strict comparison lets the earliest form
        // win ties, and a best of 0 leaves the alias absent.
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalized, form.normalized);
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        const float configured =
            words.size() == 1 ? config_.spotterRescueMinSimilarity : config_.spotterRescueMultiWordMinSimilarity;
        // The floor is the configured single- or multi-word floor, raised by the term's own
        // minimum when that is higher.
        const float floor = std::max(configured, term.minSimilarity.value_or(0.0f));
        if (best < floor) {
            if (debugMode_) {
                logger_.debug("  [SPOTTER-RESCUE] Skipping '" + term.text + "' over '" + phrase + "': similarity " +
                              fixed2(best) + " < floor " + fixed2(floor) + " (span=" + std::to_string(indices.size()) +
                              ")");
            }
            continue;
        }
        const auto before = pendingReplacements.size();
        decideCandidate(CandidateOrigin::Kind::spotterRescue, indices, phrase, term, alias, best, wordTimings, logProbs,
                        frameDuration, cbw, marginSeconds, pendingReplacements, candidateEvidence);
        // Logs a rescue only when `decideCandidate` actually queued a replacement.
        if (debugMode_ && pendingReplacements.size() > before) {
            logger_.debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text + "' spotter=" +
                          fixed2(detection.score) + ", sim=" + fixed2(best));
        }
    }
}

}  // namespace vocalith
