#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// A custom vocabulary bound to a loaded auxiliary CTC model: spots the terms in a stretch of audio and
// rescores its transcript against them. Immutable once made.
class VocabularyBoostingSession {
public:
    // Terms without CTC token ids are encoded with the model's tokenizer; those it cannot encode are
    // dropped. Throws what loading the tokenizer throws. No configuration means the rescorer's default.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // Nothing when there is nothing to report: no input, no log-probabilities, a spotter failure, or no
    // replacement and no detection. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             const std::vector<float>& audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }

    // The unified recognisers' configuration: fixed rescue floors, the rest from the environment once.
    static const VocabularyRescorer::Config& itnDefaultConfig();
    // Each detected term once, in order of its first detection.
    static std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::KeywordDetection>& detections);

private:
    struct Parts;
    explicit VocabularyBoostingSession(Parts parts);
    static Parts build(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                       std::optional<VocabularyRescorer::Config> config);

    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace vocalith
