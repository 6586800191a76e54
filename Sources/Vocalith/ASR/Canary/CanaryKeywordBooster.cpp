/*
 * Rewrites a finished transcript so that vocabulary terms a CTC keyword spotter hears in the audio
 * appear in it. boost tokenizes the vocabulary, spots over the raw samples and passes the
 * detections to apply. apply keeps the best detection per term, orders terms longest first and
 * edits one word list in turn. Each term absent from the current text either replaces the most
 * similar span of as many words or, when allowed and scored high enough, is inserted where its
 * start time falls. Each edit changes the words that later terms are matched against.
 */
#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Passed to the spotter as the blank id of the 110M model.
constexpr int64_t blankId110m = 1024;
constexpr double sampleRate = 16000.0;

// Splits on single spaces and drops empty runs: "a  b " gives {"a", "b"}, and an empty string
// gives none.
std::vector<std::string> spaceSeparatedWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Words [from, from + count) with one space between; the caller keeps the range inside words.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i > from) text += ' ';
        text += words[i];
    }
    return text;
}

struct Candidate {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;
    // Words in the term text; used to order candidates longest first.
    std::size_t wordCount = 0;
};

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    std::shared_ptr<const CtcTokenizer> tokenizer = CtcTokenizer::load();
    return CanaryKeywordBooster{CtcKeywordSpotter(std::move(models), blankId110m), std::move(tokenizer), minScore,
                                minSimilarity, 0.97f, insertOnMiss, insertScoreFloor};
}

CustomVocabularyContext CanaryKeywordBooster::tokenized(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext prepared = vocabulary;
    for (CustomVocabularyTerm& term : prepared.terms) {
        // Terms that already carry CTC ids keep them; the rest are rebuilt with every other field
        // unchanged.
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
        term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds,
                                    tokenizer->bpeTokenizer().encode(term.text, false, true), term.minSimilarity);
    }
    return prepared;
}

std::string CanaryKeywordBooster::normalize(const std::string& text) {
    // Lower-casing runs first, over the whole string. The loop then drops each punctuation code
    // point and copies every other one as its original bytes, so "Dr. O'Neil!" becomes "dr oneil".
    const std::string lowered = StringUtils::lowercased(text);
    std::string out;
    out.reserve(lowered.size());
    const auto length = static_cast<int32_t>(lowered.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(lowered.data(), offset, length, c);
        // An ill-formed byte is no punctuation: it stays as it came.
        if (c >= 0 && (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0) continue;
        out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start));
    }
    return out;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript,
                                                         const std::vector<float>& audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter.spotKeywordsWithLogProbs(audioSamples, tokenized(vocabulary), minScore);
    return apply(transcript, spotted.detections, static_cast<int64_t>(audioSamples.size()));
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(
    const std::string& transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
    int64_t sampleCount) const {
    // One candidate per term, case-insensitively, with its best detection; the first of equal scores.
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, std::size_t> byTerm;
    for (const auto& detection : detections) {
        // The spotter relaxes its floor for long terms; a NaN score counts as below any floor.
        if (!(detection.score >= minScore)) continue;
        // Keyed by the lower-cased text, so "Kubernetes" and "kubernetes" share one candidate.
        const auto [found, isNew] = byTerm.try_emplace(detection.term.textLowercased, candidates.size());
        if (isNew) {
            candidates.push_back({detection.term, detection.score, detection.startTime,
                                  spaceSeparatedWords(detection.term.text).size()});
        } else if (detection.score > candidates[found->second].score) {
            Candidate& candidate = candidates[found->second];
            candidate = {detection.term, detection.score, detection.startTime, spaceSeparatedWords(detection.term.text).size()};
        }
    }
    Result result;
    for (const Candidate& candidate : candidates) result.detected.push_back(candidate.term.text);
    std::sort(result.detected.begin(), result.detected.end());
    // With no candidate the transcript comes back untouched; otherwise it is rejoined with single
    // spaces.
    if (candidates.empty()) {
        result.text = transcript;
        return result;
    }
    // Longer terms first, so a phrase claims its words before a single word inside it can.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    std::vector<std::string> words = spaceSeparatedWords(transcript);
    // Zero or negative sample counts give a 1 ms duration, so the ratio below never divides by
    // zero.
    const double duration = std::max(static_cast<double>(std::max<int64_t>(sampleCount, 0)) / sampleRate, 0.001);
    for (const Candidate& candidate : candidates) {
        // The current text, earlier edits included, is searched in lower case only and as a
        // substring. A term already written, or found inside a longer word, therefore counts as
        // present.
        if (StringUtils::lowercased(joined(words, 0, words.size())).find(candidate.term.textLowercased) !=
            std::string::npos) {
            continue;
        }
        const std::vector<std::string> termWords = spaceSeparatedWords(candidate.term.text);
        if (termWords.empty()) continue;  // nothing to write in
        const std::size_t k = termWords.size();

        std::optional<std::size_t> bestSpan;
        float bestSimilarity = 0.0f;
        // The size check keeps words.size() - k from wrapping when the transcript has fewer words
        // than the term. The strict > keeps the earliest of equally similar spans and never picks
        // a span of zero similarity.
        for (std::size_t j = 0; words.size() >= k && j <= words.size() - k; ++j) {
            const float similarity =
                VocabularyRescorer::stringSimilarity(normalize(joined(words, j, k)), candidate.term.textLowercased);
            if (similarity > bestSimilarity) {
                bestSimilarity = similarity;
                bestSpan = j;
            }
        }
        // Example with minSimilarity 0.8: a span at 0.85 is replaced by the term's words. A span
        // at 0.98 is not rewritten and, like one at 0.6, falls through to the insertion step.
        if (bestSpan && bestSimilarity >= minSimilarity && bestSimilarity < maxSimilarity) {
            const auto at = words.begin() + static_cast<std::ptrdiff_t>(*bestSpan);
            words.erase(at, at + static_cast<std::ptrdiff_t>(k));
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(*bestSpan), termWords.begin(), termWords.end());
            result.applied.push_back(candidate.term.text);
            continue;
        }
        if (insertOnMiss && candidate.score >= insertScoreFloor && !words.empty()) {
            const double ratio = candidate.startTime / duration;
            const double r = std::isnan(ratio) ? 0.0 : std::clamp(ratio, 0.0, 1.0);
            // Example: a term starting at 3 s in 12 s of audio (192000 samples), over 8 words,
            // gives ratio 0.25 and position 2, before the third word. A ratio past 1 clamps to the
            // end.
            const auto position = std::min(static_cast<std::size_t>(std::round(r * static_cast<double>(words.size()))),
                                           words.size());
            words.insert(words.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
            result.applied.push_back(candidate.term.text);
        }
    }
    result.text = joined(words, 0, words.size());
    return result;
}

}  // namespace vocalith
