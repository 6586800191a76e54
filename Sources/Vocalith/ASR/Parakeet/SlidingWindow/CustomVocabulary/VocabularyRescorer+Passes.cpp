/*
 * Runs the constrained-CTC vocabulary passes that match transcript words against custom vocabulary
 * terms and turn the matches into replacement candidates. The two public entry points group token
 * timings into words. They pick the word-centric pass when useBKTree_ is set and the term-centric
 * pass otherwise. The evidence entry point runs the same pass with a collector and keeps only the
 * candidates it gathers. Both passes use one filter chain: they skip spans already equal to the
 * term, skip spans equal to another term's form, apply the per-term or pass minimum through
 * minimumSimilarityFor, and hand each survivor to decideCandidate, which queues it in pending for
 * finalizeReplacements.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// This is the lowest minimum similarity that any span of two or more words is held to; both passes
// raise a lower per-term or pass minimum to this value.
constexpr float multiWordFloor = 0.55f;

int64_t passesCharacterCount(const std::string& text) {
    return static_cast<int64_t>(StringUtils::characters(text).size());
}

// Joins count words, starting at index from, with single spaces, so a count of 0 gives an empty
// string; callers keep from + count within words.
std::string passesJoined(const std::vector<std::string>& words, size_t from, size_t count) {
    std::string result;
    for (size_t i = from; i < from + count; ++i) {
        if (i > from) result += ' ';
        result += words[i];
    }
    return result;
}

// Lists the consecutive word indices of a span, e.g. spanOf(3, 2) gives {3, 4}.
std::vector<int64_t> spanOf(size_t start, size_t length) {
    std::vector<int64_t> span(length);
    for (size_t i = 0; i < length; ++i) span[i] = static_cast<int64_t>(start + i);
    return span;
}

// %g prints the shorter of fixed and exponent notation, so 0.55 logs as 0.55 rather than 0.550000.
std::string decimalText(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

void logSettings(const AppLogger& logger, double frameDuration, float cbw, double marginSeconds,
                 float minSimilarity) {
    logger.debug("Frame duration: " + StringUtils::fixed(frameDuration, 4) + "s");
    logger.debug("CBW: " + decimalText(cbw) + ", Margin: " + decimalText(marginSeconds) +
                 "s, MinSimilarity: " + decimalText(minSimilarity));
}

}  // namespace

// Gives the similarity a span must reach for term, or nullopt when the single-word stopword rules
// reject the span outright. The term's own minSimilarity wins over the pass minimum. Spans of two
// or more words are lifted to at least multiWordFloor before the stopword rules adjust the
// minimum, so a pass minimum of 0.5 becomes 0.55. Single words go through the length-ratio rules
// first, which receive the actual similarity.
std::optional<float> VocabularyRescorer::minimumSimilarityFor(
    const CustomVocabularyTerm& term, float passMinimum, const std::vector<std::string>& normalizedSpanWords,
    float similarity) const {
    float minimum = term.minSimilarity.value_or(passMinimum);
    const auto spanLength = static_cast<int64_t>(normalizedSpanWords.size());
    if (spanLength >= 2) {
        if (minimum <= multiWordFloor) minimum = multiWordFloor;
        return checkStopwordRules(passesJoined(normalizedSpanWords, 0, normalizedSpanWords.size()),
                                  spanLength, normalizedSpanWords, term.text, minimum)
            .adjustedMinSimilarity;
    }
    // An empty span yields an empty word, and the const reference keeps that temporary alive.
    const std::string& word = normalizedSpanWords.empty() ? std::string() : normalizedSpanWords.front();
    minimum = checkLengthRatioRules(word, term.text, similarity, minimum);
    if (checkStopwordRules(word, 1, normalizedSpanWords, term.text, minimum).shouldSkip) return std::nullopt;
    return minimum;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    // Both passes work on whole words, so token timings are grouped into words first.
    const auto wordTimings = buildWordTimings(tokenTimings);
    if (useBKTree_) {
        return rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                    marginSeconds, minSimilarity, nullptr);
    }
    return rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                marginSeconds, minSimilarity, nullptr);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const auto wordTimings = buildWordTimings(tokenTimings);
    // The collector starts from the transcript's words and their UTF-8 byte ranges, so each
    // candidate the pass records can be located in the original text.
    CandidateEvidenceCollector collector;
    collector.baseText = transcript;
    for (const auto& timing : wordTimings) collector.baseWords.push_back(timing.word);
    collector.baseWordUTF8Ranges = alignBaseWordsToUTF8Ranges(transcript, collector.baseWords);
    // The pass's own rescored output is discarded; only the evidence recorded through the
    // collector is returned, beside the untouched transcript.
    if (useBKTree_) {
        (void)rescoreWithConstrainedCTCWordCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                   marginSeconds, minSimilarity, &collector);
    } else {
        (void)rescoreWithConstrainedCTCTermCentric(transcript, wordTimings, logProbs, frameDuration, cbw,
                                                   marginSeconds, minSimilarity, &collector);
    }
    return {transcript, std::move(collector.baseWords), std::move(collector.candidates)};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    // Without words or frames there is nothing to score, so the transcript comes back unchanged
    // with no replacements.
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false, {}};
    if (debugMode_) {
        logger_.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        logger_.debug("Words: " + std::to_string(wordTimings.size()) +
                      ", Frames: " + std::to_string(logProbs.size()) +
                      ", Vocab: " + std::to_string(vocabulary_.terms.size()));
        logSettings(logger_, frameDuration, cbw, marginSeconds, minSimilarity);
        logger_.debug(std::string("Mode: ") +
                      (useBKTree_ ? "BK-tree O(W \u00D7 log V)" : "Linear scan O(W \u00D7 V)"));
    }
    // modifiedWords starts as a copy of every word with its timing; finalizeReplacements applies
    // the accepted pending candidates to it.
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& timing : wordTimings)
        modifiedWords.push_back({timing.word, timing.startTime, timing.endTime});
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto& vocabularyNormalizedSet = buildVocabularyNormalizedSet();

    // The candidate search uses the loosest of the pass minimum and every per-term override, so a
    // term with a lower threshold is still found. Each match is checked against its own minimum
    // later. E.g. a pass minimum of 0.7 with one term at 0.6 searches at 0.6.
    float searchFloor = minSimilarity;
    for (const auto& term : vocabulary_.terms) {
        if (term.minSimilarity) searchFloor = std::min(searchFloor, *term.minSimilarity);
    }
    std::vector<std::string> normalized;
    for (const auto& timing : wordTimings) normalized.push_back(normalizeForSimilarity(timing.word));

    for (size_t i = 0; i < wordTimings.size(); ++i) {
        // A word that normalises to nothing, such as pure punctuation, can neither start a span
        // nor be matched.
        if (normalized[i].empty()) continue;
        std::vector<std::string> adjacent;
        // Up to three following words are offered for multi-word matches. Collection stops at the
        // first word that normalises to nothing, so a span never bridges it.
        for (size_t j = i + 1; j < normalized.size() && adjacent.size() < 3 && !normalized[j].empty(); ++j) {
            adjacent.push_back(normalized[j]);
        }
        const auto matches = findCandidateTermsForWord(normalized[i], adjacent, minSimilarity, searchFloor);
        if (debugMode_ && !matches.empty()) {
            std::string listed;
            for (size_t m = 0; m < matches.size() && m < 5; ++m) {
                if (m > 0) listed += ", ";
                listed += matches[m].term.text + "(sim=" + StringUtils::fixed(matches[m].similarity, 2) +
                          ", span=" + std::to_string(matches[m].spanLength) + ")";
            }
            logger_.debug("  '" + wordTimings[i].word + "' -> " + std::to_string(matches.size()) +
                          " candidates: " + listed);
        }
        for (const auto& match : matches) {
            const auto& term = match.term;
            const auto* tokens = termTokens(term);
            if (passesCharacterCount(term.text) < vocabulary_.minTermLength || tokens == nullptr ||
                tokens->empty())
                continue;
            // A span length of zero or less is treated as one word; a span running past the last
            // word is dropped.
            const auto length = static_cast<size_t>(std::max<int64_t>(match.spanLength, 1));
            if (i + length > wordTimings.size()) continue;
            std::vector<std::string> spanWords, spanNormalized;
            for (size_t k = i; k < i + length; ++k) {
                spanWords.push_back(wordTimings[k].word);
                spanNormalized.push_back(normalized[k]);
            }
            const std::string phrase = passesJoined(spanWords, 0, spanWords.size());
            const std::string normalizedPhrase = passesJoined(spanNormalized, 0, spanNormalized.size());
            // Text that already reads as the term needs no replacement.
            if (normalizedPhrase == normalizeForSimilarity(term.text)) continue;
            // A span that equals some vocabulary form is kept only when that form belongs to this
            // term, e.g. one of its aliases; otherwise one term would overwrite another.
            if (vocabularyNormalizedSet.contains(normalizedPhrase)) {
                const auto forms = buildNormalizedForms(term);
                const bool own = std::any_of(forms.begin(), forms.end(), [&](const auto& form) {
                    return form.normalized == normalizedPhrase;
                });
                if (!own) {
                    if (debugMode_) {
                        logger_.debug("  Skipping '" + term.text + "': phrase '" + phrase +
                                      "' matches another vocab term");
                    }
                    continue;
                }
            }
            const auto minimum = minimumSimilarityFor(term, minSimilarity, spanNormalized, match.similarity);
            // A nullopt minimum means the stopword rules rejected the span.
            if (!minimum || match.similarity < *minimum) continue;
            decideCandidate(CandidateOrigin::Kind::wordCentric, spanOf(i, length), phrase, term, std::nullopt,
                            match.similarity, wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                            pending, candidateEvidence);
        }
    }
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

// Scans each term across the whole transcript, rather than each word across the vocabulary.
// Multi-word forms are compared with every phrase of a fitting length. Single-word forms are
// compared with every word and, for longer terms, with two or three adjacent words glued together
// without spaces. Candidates for all terms go into one pending list, and finalizeReplacements
// resolves any overlaps.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity, CandidateEvidenceCollector* candidateEvidence) const {
    if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false, {}};
    if (debugMode_) {
        logger_.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        logger_.debug("Words: " + std::to_string(wordTimings.size()) +
                      ", Frames: " + std::to_string(logProbs.size()));
        logSettings(logger_, frameDuration, cbw, marginSeconds, minSimilarity);
    }
    std::vector<ModifiedWord> modifiedWords;
    for (const auto& timing : wordTimings)
        modifiedWords.push_back({timing.word, timing.startTime, timing.endTime});
    std::set<int64_t> replacedIndices;
    std::vector<RescoringResult> replacements;
    std::vector<PendingReplacement> pending;
    const auto& vocabularyNormalizedSet = buildVocabularyNormalizedSet();
    const size_t wordCount = wordTimings.size();
    std::vector<std::string> words, normalized;
    for (const auto& timing : wordTimings) {
        words.push_back(timing.word);
        normalized.push_back(normalizeForSimilarity(timing.word));
    }
    // Every term meets the same words, phrases and compounds: each is normalised and split once per pass,
    // not once per term, or thousands of terms over thousands of words take minutes.
    std::vector<SimilarityText> wordTexts;
    wordTexts.reserve(wordCount);
    for (const auto& word : normalized) wordTexts.push_back(similarityText(word));
    std::vector<std::optional<SimilarityText>> pairTexts(wordCount), tripleTexts(wordCount);
    // Caches the space-free concatenation of two or three normalised words starting at p, e.g.
    // 'note' and 'book' give 'notebook'. Any length other than 2 lands in the triple cache, so it
    // is called only with 2 or 3.
    const auto compoundText = [&](size_t p, size_t length) -> const SimilarityText& {
        auto& cache = (length == 2 ? pairTexts : tripleTexts)[p];
        if (!cache) {
            std::string compound;
            for (size_t k = p; k < p + length; ++k) compound += normalized[k];
            cache = similarityText(compound);
        }
        return *cache;
    };
    struct PhraseText {
        std::string phrase, normalized;
        SimilarityText text;
    };
    // Phrase caches are keyed by length. Each row is sized to wordCount on first use and indexed
    // by start word, so a phrase is joined and normalised once however many terms test it.
    std::map<size_t, std::vector<std::optional<PhraseText>>> phraseTexts;
    const auto phraseText = [&](size_t start, size_t length) -> const PhraseText& {
        auto& row = phraseTexts[length];
        if (row.empty()) row.resize(wordCount);
        auto& cache = row[start];
        if (!cache) {
            auto phrase = passesJoined(words, start, length);
            auto normalizedPhrase = normalizeForSimilarity(phrase);
            auto text = similarityText(normalizedPhrase);
            cache = PhraseText{std::move(phrase), std::move(normalizedPhrase), std::move(text)};
        }
        return *cache;
    };

    for (const auto& term : vocabulary_.terms) {
        // Length is counted in characters, not bytes, and compared against minTermLength.
        const auto termLength = passesCharacterCount(term.text);
        if (termLength < vocabulary_.minTermLength) {
            if (debugMode_) {
                logger_.debug("  Skipping '" + term.text + "': too short (" + std::to_string(termLength) +
                              " < " + std::to_string(vocabulary_.minTermLength) + " chars)");
            }
            continue;
        }
        // Terms without tokens cannot be scored against the CTC log-probabilities, so they are
        // skipped.
        const auto* tokens = termTokens(term);
        if (tokens == nullptr || tokens->empty()) continue;
        const auto forms = buildNormalizedForms(term);
        if (forms.empty()) continue;
        const auto normalizedTerm = normalizeForSimilarity(term.text);
        std::set<std::string> formSet;
        // Multi-word forms are tried against phrases, and single-word forms against words and
        // glued compounds. The stored pointers stay valid because forms is not modified after this
        // loop.
        std::vector<const NormalizedForm*> multi, single;
        std::vector<SimilarityText> formTexts;
        for (const auto& form : forms) {
            formSet.insert(form.normalized);
            (form.wordCount > 1 ? multi : single).push_back(&form);
            formTexts.push_back(similarityText(form.normalized));
        }
        // formTexts is filled in the same order as forms, so a form's offset in forms indexes its
        // cached text.
        const auto formText = [&](const NormalizedForm* form) -> const SimilarityText& {
            return formTexts[static_cast<size_t>(form - forms.data())];
        };
        const float minimum = term.minSimilarity.value_or(minSimilarity);
        // Text equal to another term's form, but to none of this term's forms, is off limits for
        // this term.
        const auto isOtherTerm = [&](const std::string& text) {
            return vocabularyNormalizedSet.contains(text) && !formSet.contains(text);
        };
        // Returns the highest similarity of text to any candidate form, together with that form's
        // alias, which is nullopt for the canonical text. Ties keep the earlier form, and an empty
        // candidate list gives 0.
        const auto bestOf = [&](const SimilarityText& text,
                                const std::vector<const NormalizedForm*>& candidates) {
            float best = 0;
            std::optional<std::string> alias;
            for (const auto* form : candidates) {
                const float similarity = characterSimilarity(text, formText(form));
                if (similarity > best) {
                    best = similarity;
                    alias = form->matchedAlias;
                }
            }
            return std::pair<float, std::optional<std::string>>{best, alias};
        };

        if (!multi.empty()) {
            int64_t smallest = INT64_MAX, largest = 0;
            for (const auto* form : multi) {
                smallest = std::min(smallest, form->wordCount);
                largest = std::max(largest, form->wordCount);
            }
            // Phrase lengths run from the shortest multi-word form (at least 2) to one word more
            // than the longest, capped at 4 and at the transcript length. For example, forms of 2
            // and 3 words try lengths 2, 3 and 4.
            const auto minSpan = static_cast<size_t>(std::max<int64_t>(2, smallest));
            const auto maxSpan = static_cast<size_t>(std::min<int64_t>(4, largest + 1));
            for (size_t length = minSpan; length <= std::min(maxSpan, wordCount); ++length) {
                for (size_t start = 0; start + length <= wordCount; ++start) {
                    const auto& [phrase, normalizedPhrase, phraseCharacters] = phraseText(start, length);
                    if (normalizedPhrase.empty()) continue;
                    const auto [best, alias] = bestOf(phraseCharacters, multi);
                    if (normalizedPhrase == normalizedTerm) continue;
                    if (isOtherTerm(normalizedPhrase)) {
                        if (debugMode_) {
                            logger_.debug("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase +
                                          "' matches another vocab term");
                        }
                        continue;
                    }
                    // A multi-word phrase must clear both the term's minimum and multiWordFloor.
                    if (best < std::max(minimum, multiWordFloor)) continue;
                    decideCandidate(CandidateOrigin::Kind::termCentricMultiWord, spanOf(start, length),
                                    phrase, term, alias, best, wordTimings, logProbs, frameDuration, cbw,
                                    marginSeconds, pending, candidateEvidence);
                }
            }
        }

        if (!single.empty()) {
            // nearly caches, per word, whether that word already matches a single form at 0.9 or
            // more. Such a word is never glued into a compound, since it stands as its own match.
            std::vector<std::optional<bool>> nearly(wordCount);
            const auto nearlyForm = [&](size_t q) {
                if (!nearly[q]) {
                    nearly[q] = std::any_of(single.begin(), single.end(), [&](const auto* form) {
                        return characterSimilarity(wordTexts[q], formText(form)) >= 0.9f;
                    });
                }
                return *nearly[q];
            };
            for (size_t p = 0; p < wordCount; ++p) {
                const auto& word = normalized[p];
                if (word.empty() || word == normalizedTerm) continue;
                if (isOtherTerm(word)) {
                    if (debugMode_) {
                        logger_.debug("  Skipping '" + term.text + "': word '" + words[p] +
                                      "' matches another vocab term");
                    }
                    continue;
                }
                auto [best, alias] = bestOf(wordTexts[p], single);
                size_t length = 1;
                const bool hasFirst = p + 1 < wordCount && !normalized[p + 1].empty();
                // Two-word compounds are tried only for terms of four or more characters, and
                // three-word ones only for eight or more. A compound replaces the current best
                // only when strictly better, and length then records how many words the span
                // covers.
                if (hasFirst && termLength >= 4 && !nearlyForm(p + 1)) {
                    const auto& compound = compoundText(p, 2);
                    for (const auto* form : single) {
                        const float similarity = characterSimilarity(compound, formText(form));
                        if (similarity > best) {
                            best = similarity;
                            alias = form->matchedAlias;
                            length = 2;
                        }
                    }
                }
                const bool hasSecond = p + 2 < wordCount && !normalized[p + 2].empty();
                if (hasFirst && hasSecond && termLength >= 8 && !nearlyForm(p + 1) && !nearlyForm(p + 2)) {
                    const auto& compound = compoundText(p, 3);
                    for (const auto* form : single) {
                        const float similarity = characterSimilarity(compound, formText(form));
                        if (similarity > best) {
                            best = similarity;
                            alias = form->matchedAlias;
                            length = 3;
                        }
                    }
                }
                // The rules only ever raise the minimum, so a word already below it is settled without them
                // (they split texts into characters, the dearest step here); in debug mode they run for their
                // lines.
                if (!debugMode_ && best < minimum) continue;
                // The span handed to the minimum rules covers the one to three words the best
                // match used.
                std::vector<std::string> spanNormalized(
                    normalized.begin() + static_cast<std::ptrdiff_t>(p),
                    normalized.begin() + static_cast<std::ptrdiff_t>(p + length));
                const auto required = minimumSimilarityFor(term, minSimilarity, spanNormalized, best);
                if (!required || best < *required) continue;
                decideCandidate(CandidateOrigin::Kind::termCentricSingleWord, spanOf(p, length),
                                passesJoined(words, p, length), term, alias, best, wordTimings, logProbs,
                                frameDuration, cbw, marginSeconds, pending, candidateEvidence);
            }
        }
    }

    // Spotter-anchored candidates are collected only when the feature is enabled and the
    // vocabulary has at most ten terms.
    if (config_.spotterRescueEnabled && vocabulary_.terms.size() <= 10) {
        collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds,
                                         vocabularyNormalizedSet, pending, candidateEvidence);
    }
    return finalizeReplacements(pending, modifiedWords, replacedIndices, replacements, candidateEvidence);
}

}  // namespace vocalith
