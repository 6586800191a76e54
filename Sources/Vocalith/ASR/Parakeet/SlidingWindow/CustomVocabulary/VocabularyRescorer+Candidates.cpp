/*
 * Finds vocabulary terms that may match a transcript word, either alone, glued to the following
 * one or two words, or as a spaced phrase with up to three followers. When a BK-tree is enabled
 * and built, edit-distance searches around each form return hits. Otherwise every vocabulary term
 * is normalized and compared directly. Each hit is kept only if its similarity reaches the term's
 * own floor or the caller's `minSimilarity`. The result is ordered best first.
 */
#include <algorithm>
#include <cmath>

#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Counts the elements `StringUtils::characters` yields, not bytes, so multibyte text is measured
// per character.
int64_t characterCount(const std::string& text) { return static_cast<int64_t>(StringUtils::characters(text).size()); }

// Square root of the shorter length over the longer one, which damps similarity when a glued
// compound and a term differ in size: 4 and 9 characters give sqrt(4/9) ≈ 0.67. Two empty strings
// give 1 instead of dividing by zero.
float lengthPenalty(const std::string& a, const std::string& b) {
    const auto x = static_cast<float>(characterCount(a)), y = static_cast<float>(characterCount(b));
    const float longer = std::max(x, y);
    if (longer <= 0) return 1.0f;
    return std::sqrt(std::min(x, y) / longer);
}

// A radius from a similarity floor; a floor above 1 makes it negative, which finds nothing.
int radiusFor(float fraction, int64_t length, int64_t cap) {
    // The product is clamped before the integer cast, because converting a float outside `int64_t`
    // range is undefined; the cast truncates, so 0.3 × 10 gives radius 3, then `cap` bounds it.
    const float product = fraction * static_cast<float>(length);
    const float bounded = std::clamp(product, -1.0e6f, 1.0e6f);
    return static_cast<int>(std::min<int64_t>(cap, static_cast<int64_t>(bounded)));
}

}  // namespace

// Each match records the term, its similarity and how many transcript words it covers (1, 2, 3 or
// 4).
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> matches;
    // An empty word yields no candidates, even if its neighbours are non-empty.
    if (normalizedWord.empty()) return matches;
    // A term's own `minSimilarity` overrides the caller's floor for that term only.
    const auto threshold = [&](const CustomVocabularyTerm& term) { return term.minSimilarity.value_or(minSimilarity); };
    const auto add = [&](const CustomVocabularyTerm& term, float similarity, int64_t span) {
        if (similarity >= threshold(term)) matches.push_back({term, similarity, span});
    };
    // Two-follower forms require the first follower to be non-empty as well, so an empty first
    // neighbour disables both glued and spaced compounds beyond the word itself.
    const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
    const bool hasTwo = adjacentNormalized.size() >= 2 && hasFirst && !adjacentNormalized[1].empty();
    // Glued forms join words without a space, so "face book" is compared as "facebook"; `c3`
    // extends `c2` by the second follower.
    const std::string c2 = hasFirst ? normalizedWord + adjacentNormalized[0] : std::string();
    const std::string c3 = hasTwo ? c2 + adjacentNormalized[1] : std::string();
    // Builds the spaced phrase from the word and its first `followers` neighbours;
    // `phraseFollowers` caps this at three.
    const auto phrase = [&](size_t followers) {
        std::string result = normalizedWord;
        for (size_t i = 0; i < followers; ++i) result += " " + adjacentNormalized[i];
        return result;
    };
    const size_t phraseFollowers = std::min<size_t>(adjacentNormalized.size(), 3);

    if (useBKTree_ && bkTree_) {
        // The search radius uses the lower of the two floors, so the tree can return more hits
        // than `add` then keeps. Acceptance still uses `threshold`.
        const float floor = std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        const float fraction = 1.0f - floor;
        const auto maxDistance = bkTreeMaxDistance_;
        const auto radius = [&](const std::string& text) {
            // Lengths below 3 are treated as 3, so short words still get a radius: fraction 0.4 on
            // "ox" gives 1.2, which truncates to 1.
            return radiusFor(fraction, std::max<int64_t>(characterCount(text), 3), maxDistance);
        };
        for (const auto& hit : bkTree_->search(normalizedWord, radius(normalizedWord))) {
            add(hit.term, stringSimilarity(normalizedWord, hit.normalizedText), 1);
        }
        if (!adjacentNormalized.empty()) {
            if (hasFirst) {
                for (const auto& hit : bkTree_->search(c2, radius(c2))) {
                    add(hit.term, stringSimilarity(c2, hit.normalizedText) * lengthPenalty(c2, hit.normalizedText), 2);
                }
            }
            // Three-word glued forms are tried only when they reach 6 characters. Their radius
            // uses the real length, since it already exceeds the minimum of 3.
            if (hasTwo && characterCount(c3) >= 6) {
                for (const auto& hit : bkTree_->search(c3, radiusFor(fraction, characterCount(c3), maxDistance))) {
                    add(hit.term, stringSimilarity(c3, hit.normalizedText) * lengthPenalty(c3, hit.normalizedText), 3);
                }
            }
            // `m` is the span in words (the word plus `m - 1` followers). Phrase searches allow
            // one more edit than the cap used for single words and compounds.
            for (size_t m = 2; m <= phraseFollowers + 1; ++m) {
                const auto p = phrase(m - 1);
                const int r = radiusFor(fraction, std::max<int64_t>(characterCount(p), 3), maxDistance + 1);
                for (const auto& hit : bkTree_->search(p, r)) {
                    add(hit.term, stringSimilarity(p, hit.normalizedText), static_cast<int64_t>(m));
                }
            }
        }
    } else {
        // Without a tree, single-word terms are compared with the word and its glued compounds.
        // Multi-word terms are compared only with spaced phrases, which the tree path does not
        // separate.
        for (const auto& term : vocabulary_.terms) {
            const auto n = normalizeForSimilarity(term.text);
            if (n.empty()) continue;
            if (spaceSeparatedWordCount(n) == 1) {
                add(term, stringSimilarity(normalizedWord, n), 1);
                if (hasFirst) add(term, stringSimilarity(c2, n) * lengthPenalty(c2, n), 2);
                if (hasTwo && characterCount(c3) >= 6) add(term, stringSimilarity(c3, n) * lengthPenalty(c3, n), 3);
            } else {
                for (size_t k = 1; k <= phraseFollowers; ++k) {
                    add(term, stringSimilarity(phrase(k), n), static_cast<int64_t>(k + 1));
                }
            }
        }
    }

    // NaN is mapped to negative infinity so the comparator stays a strict weak ordering and NaN
    // matches sink to the end. Equal similarities prefer the longer span, and the stable sort
    // keeps discovery order after that.
    const auto key = [](float value) { return std::isnan(value) ? -std::numeric_limits<float>::infinity() : value; };
    std::stable_sort(matches.begin(), matches.end(), [&](const CandidateMatch& a, const CandidateMatch& b) {
        if (key(a.similarity) != key(b.similarity)) return key(a.similarity) > key(b.similarity);
        return a.spanLength > b.spanLength;
    });
    return matches;
}

}  // namespace vocalith
