#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/RawValueEnumeration.hpp"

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
        // The weight for a term of `tokenCount` tokens: tapered below the pivot, growing logarithmically
        // above the reference count.
        float adaptiveCbw(float baseCbw, int64_t tokenCount) const;
        bool operator==(const Config&) const = default;
    };

    // One decision about one transcript span.
    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        bool operator==(const RescoringResult&) const = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
        // Filled by the boosting session with the texts of the spotted terms.
        std::vector<std::string> detectedTerms;
        bool operator==(const RescoreOutput&) const = default;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        // Indices of the word's tokens; absent when a skipped token lies inside the word.
        std::optional<std::pair<int64_t, int64_t>> tokenRange;
        bool operator==(const WordTiming&) const = default;
    };

    class CandidateOrigin : public RawValueEnumeration<CandidateOrigin> {
      public:
        enum class Kind { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
        using RawValueEnumeration::RawValueEnumeration;
        static const std::array<CandidateOrigin, 4>& allCases();
        std::string_view rawValue() const;
    };

    class LegacyApplicationOutcome : public RawValueEnumeration<LegacyApplicationOutcome> {
      public:
        enum class Kind { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };
        using RawValueEnumeration::RawValueEnumeration;
        static const std::array<LegacyApplicationOutcome, 4>& allCases();
        std::string_view rawValue() const;
    };

    // Diagnostic record of one evaluated candidate.
    struct CandidateEvidence {
        int64_t candidateID = 0;
        CandidateOrigin origin{CandidateOrigin::Kind::wordCentric};
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::pair<int64_t, int64_t> wordRange{0, 0};
        std::optional<std::pair<int64_t, int64_t>> tokenRange;
        std::optional<std::pair<std::size_t, std::size_t>> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome{LegacyApplicationOutcome::Kind::unavailableEvidence};
        std::string reason;
        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;
        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    // A proposed replacement of a span of transcript words by a term.
    struct CTCMatchCandidate {
        CandidateOrigin origin{CandidateOrigin::Kind::wordCentric};
        std::string originalPhrase;
        std::string vocabTerm;
        std::optional<std::string> matchedAlias;
        std::vector<int64_t> vocabTokens;
        float similarity = 0;
        int64_t spanLength = 1;
        std::vector<int64_t> spanIndices;
        std::optional<std::pair<int64_t, int64_t>> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
        bool operator==(const CTCMatchResult&) const = default;
    };

    struct PendingReplacement {
        std::optional<int64_t> candidateID;
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct ReplacementArbitration {
        std::vector<PendingReplacement> accepted;
        std::set<int64_t> supersededCandidateIDs;
    };

    // Diagnostic sink the passes carry when candidates are evaluated for inspection.
    struct CandidateEvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> baseWordUTF8Ranges;
        std::vector<CandidateEvidence> candidates;
    };

    struct ModifiedWord {
        std::string word;
        double startTime = 0;
        double endTime = 0;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int64_t spanLength = 1;
    };

    struct StopwordDecision {
        bool shouldSkip = false;
        float adjustedMinSimilarity = 0;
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

    // Loads the CTC tokenizer from `ctcModelDirectory`, or from the default CTC model folder; its errors
    // pass through.
    static VocabularyRescorer create(
        CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
        const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    // Tokens grouped into words at word-boundary pieces; blanks and padding are skipped.
    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }
    const std::shared_ptr<CtcTokenizer>& ctcTokenizer() const { return ctcTokenizer_; }
    bool debugMode() const { return debugMode_; }
    void setDebugMode(bool debugMode) { debugMode_ = debugMode; }
    bool useBKTree() const { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const { return bkTree_; }
    int64_t bkTreeMaxDistance() const { return bkTreeMaxDistance_; }

    // Acoustic decision: the term wins when its CTC score in the span's window plus the boost beats the
    // score of the transcribed words in the same window.
    CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                    const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                    float cbw, double marginSeconds) const;
    // The minimum similarity in force for a one-word span once the length rule is applied.
    float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                float currentSimilarity, float minSimilarity) const;
    // `currentSimilarity` is the minimum in force before the rule.
    StopwordDecision checkStopwordRules(const std::string& normalizedWord, int64_t spanLength,
                                        const std::vector<std::string>& spanWords,
                                        const std::string& vocabTerm, float currentSimilarity) const;
    // The span's token indices when its words' tokens follow one another without a gap.
    static std::optional<std::pair<int64_t, int64_t>> tokenRange(const std::vector<int64_t>& spanIndices,
                                                                 const std::vector<WordTiming>& wordTimings);
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& multiWordStopwords();

    // Rescoring entry points and passes; the pass is chosen by `useBKTree`.

    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                  float cbw, double marginSeconds, float minSimilarity) const;
    // Evidence for every evaluated candidate; changes nothing.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(const std::string& transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity) const;
    RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;
    RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                       const std::vector<WordTiming>& wordTimings,
                                                       const std::vector<std::vector<float>>& logProbs,
                                                       double frameDuration, float cbw, double marginSeconds,
                                                       float minSimilarity,
                                                       CandidateEvidenceCollector* candidateEvidence) const;

    // Terms a transcript word, alone or joined with the words after it, may be a misrecognition of; best
    // first.
    std::vector<CandidateMatch> findCandidateTermsForWord(
        const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized,
        float minSimilarity, std::optional<float> searchFloor = std::nullopt) const;

    // For tests and callers that build their own tree.
    void setBKTree(std::optional<BKTree> tree, bool useBKTree) {
        bkTree_ = std::move(tree);
        useBKTree_ = useBKTree;
    }

    // Arbitration and finalisation.

    // Higher 0.05 similarity band first, then shorter span, then higher similarity; a replacement that
    // touches a word already taken is dropped.
    static ReplacementArbitration arbitratePendingReplacements(const std::vector<PendingReplacement>& pending,
                                                               const std::set<int64_t>& occupiedIndices);
    RescoreOutput finalizeReplacements(const std::vector<PendingReplacement>& pendingReplacements,
                                       std::vector<ModifiedWord>& modifiedWords,
                                       std::set<int64_t>& replacedIndices,
                                       std::vector<RescoringResult>& replacements,
                                       CandidateEvidenceCollector* candidateEvidence) const;
    static void reconcileLegacyOutcomes(std::vector<CandidateEvidence>& candidates,
                                        const std::set<int64_t>& appliedCandidateIDs);
    static std::string nonNumericComparisonReason(const std::string& legacyReason,
                                                  bool comparisonWasPerformed, bool comparisonPassed);
    // The new record's identifier; nothing when no evidence is collected.
    static std::optional<int64_t> recordCandidateEvidence(const CTCMatchCandidate& candidate,
                                                          const CTCMatchResult& result,
                                                          CandidateEvidenceCollector* collector);
    // Proposes the words under each keyword-spotter detection as candidates for the detected term.
    void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                          const std::vector<std::vector<float>>& logProbs,
                                          double frameDuration, float cbw, double marginSeconds,
                                          const std::set<std::string>& vocabularyNormalizedSet,
                                          std::vector<PendingReplacement>& pendingReplacements,
                                          CandidateEvidenceCollector* candidateEvidence) const;
    std::vector<int64_t> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end,
                                     double fallbackRadius) const;
    static std::optional<std::pair<int64_t, double>> nearestWord(const std::vector<WordTiming>& wordTimings,
                                                                 double center);
    // Builds the candidate for a span, decides it and queues it when it wins.
    void decideCandidate(CandidateOrigin origin, const std::vector<int64_t>& span, const std::string& phrase,
                         const CustomVocabularyTerm& term, std::optional<std::string> matchedAlias,
                         float similarity, const std::vector<WordTiming>& wordTimings,
                         const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                         double marginSeconds, std::vector<PendingReplacement>& pendingReplacements,
                         CandidateEvidenceCollector* candidateEvidence) const;
    // The term's token list: CTC ids when present, else its own ids.
    static const std::vector<int64_t>* termTokens(const CustomVocabularyTerm& term);
    // The minimum similarity in force for a span, or nothing when the span must be skipped.
    std::optional<float> minimumSimilarityFor(const CustomVocabularyTerm& term, float passMinimum,
                                              const std::vector<std::string>& normalizedSpanWords,
                                              float similarity) const;

    // Text side of the comparison.

    // 1 - edit distance / longer length, case-insensitive, over characters; two empty texts are alike.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // A text split as `stringSimilarity` splits it, so a pass that compares the same words with many
    // terms splits each once.
    using SimilarityText = std::vector<std::u16string>;
    static SimilarityText similarityText(std::string_view text);
    static float characterSimilarity(const SimilarityText& a, const SimilarityText& b);
    // Lower-cased, punctuation dropped without a gap, runs of spaces, tabs and line feeds as one space.
    static std::string normalizeForSimilarity(std::string_view text);
    // The canonical form first, then each alias whose normalised text is new.
    static std::vector<NormalizedForm> normalizedForms(const std::string& canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // Terms that differ only in letter case share their aliases. Each group's aliases are merged and
    // normalised once, when the rescorer is made: the passes ask for a term's forms at every match.
    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
    const std::set<std::string>& buildVocabularyNormalizedSet() const { return vocabularyNormalizedSet_; }
    // Carries an initial capital of `original` onto a replacement that starts in lower case.
    std::string preserveCapitalization(const std::string& original, const std::string& replacement) const;

    // Alignment of transcript words onto the text.

    // Half-open byte ranges of each word's lexical core; all absent unless the alignment is unique.
    static std::vector<std::optional<std::pair<std::size_t, std::size_t>>> alignBaseWordsToUTF8Ranges(
        std::string_view baseText, const std::vector<std::string>& baseWords);
    // Absent when the range leaves the text or splits a character.
    static std::optional<std::string> substring(std::string_view text, std::pair<int64_t, int64_t> utf8Range);

  private:
    // The aliases of every term whose lower-cased text is the key, in vocabulary order.
    struct AliasGroup {
        std::vector<NormalizedForm> forms;  // one per normalised text, the first alias that gives it
        std::unordered_set<std::string> normalized;
        std::unordered_set<std::string> written;  // the aliases as the vocabulary writes them
    };
    void prepareNormalizedForms();

    AppLogger logger_;
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<CtcTokenizer> ctcTokenizer_;
    bool debugMode_ = false;
    bool useBKTree_ = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree_;
    int64_t bkTreeMaxDistance_ = ContextBiasingConstants::bkTreeMaxDistance;
    Config config_;
    std::unordered_map<std::string, AliasGroup> aliasGroups_;
    std::set<std::string> vocabularyNormalizedSet_;
};

// Token pieces that begin with "▁" or a space start a new word.
bool isWordBoundary(std::string_view piece);
std::string stripWordBoundaryPrefix(std::string_view piece);

}  // namespace vocalith
