#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Replaces transcript words by custom-vocabulary terms when the CTC evidence for the term beats the
// evidence for the words. Holds no mutable state; copies share the models and the tokenizer.
class VocabularyRescorer {
public:
    struct Config {
        bool useAdaptiveThresholds;
        int64_t referenceTokenCount;
        // Token count below which the weight is tapered; below 2 there is no taper.
        int64_t shortTermCbwTaperPivot;
        float shortTermCbwTaperExponent;
        float spotterRescueMinSimilarity;
        float spotterRescueMultiWordMinSimilarity;
        bool spotterRescueEnabled;

        // Read from the environment once per process.
        static const Config& defaults();
        bool operator==(const Config&) const = default;
    };

    // One normalised form of a term: its canonical text or one alias.
    struct NormalizedForm {
        std::string normalized;
        int64_t wordCount = 0;
        // The alias as written in the vocabulary; absent for the canonical text.
        std::optional<std::string> matchedAlias;
        bool operator==(const NormalizedForm&) const = default;
        bool operator<(const NormalizedForm& other) const {
            return std::tie(normalized, wordCount, matchedAlias) <
                   std::tie(other.normalized, other.wordCount, other.matchedAlias);
        }
    };

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                       std::shared_ptr<CtcTokenizer> ctcTokenizer = nullptr);

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }

    // Text side of the comparison.

    // 1 - edit distance / longer length, case-insensitive, over characters; two empty texts are alike.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // Lower-cased, punctuation dropped without a gap, runs of spaces, tabs and line feeds as one space.
    static std::string normalizeForSimilarity(std::string_view text);
    // The canonical form first, then each alias whose normalised text is new.
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // Terms that differ only in letter case share their aliases.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    std::set<std::string> buildVocabularyNormalizedSet() const;
    // Carries an initial capital of `original` onto a replacement that starts in lower case.
    std::string preserveCapitalization(const std::string& original, const std::string& replacement) const;

    // Alignment of transcript words onto the text.

    // Half-open byte ranges of each word's lexical core; all absent unless the alignment is unique.
    static std::vector<std::optional<std::pair<std::size_t, std::size_t>>> alignBaseWordsToUTF8Ranges(
        std::string_view baseText, const std::vector<std::string>& baseWords);
    // Absent when the range leaves the text or splits a character.
    static std::optional<std::string> substring(std::string_view text, std::pair<int64_t, int64_t> utf8Range);

private:
    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree_;
    int64_t bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
};

// Token pieces that begin with "▁" or a space start a new word.
bool isWordBoundary(std::string_view piece);
std::string stripWordBoundaryPrefix(std::string_view piece);

}  // namespace vocalith
