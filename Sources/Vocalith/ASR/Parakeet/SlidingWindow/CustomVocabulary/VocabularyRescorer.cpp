#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.hpp"

namespace vocalith {

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
    static const Config config{
        ContextBiasingConstants::defaultUseAdaptiveThresholds,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
    };
    return config;
}

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<CtcTokenizer> ctcTokenizer)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      config_(config) {}

}  // namespace vocalith
