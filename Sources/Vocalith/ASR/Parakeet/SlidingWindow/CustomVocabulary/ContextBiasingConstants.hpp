#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vocalith {

// Tuning numbers of custom-vocabulary boosting.
struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    // A keyword token that matches any one or more frames.
    static constexpr int64_t wildcardTokenId = -1;
    // Blank token id of the auxiliary CTC model; the keyword spotter's default.
    static constexpr int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;

    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    // A transcript word much shorter than the term must be very similar to it.
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.80f;
    static constexpr int64_t shortWordMaxLength = 4;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    // Bonus added to a term's CTC score before it is compared with the transcript's own wording.
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int64_t largeVocabThreshold = 10;
    static constexpr int64_t extraLargeVocabThreshold = 100;

    // A caller's spotting threshold holds up to this many tokens and is relaxed per token beyond it.
    static constexpr int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr bool useBkTree = false;
    static constexpr int64_t bkTreeMaxDistance = 3;

    // Read from the environment at every call.
    static int64_t defaultShortTermCbwTaperPivot();
    static float defaultShortTermCbwTaperExponent();
    static float defaultSpotterRescueMinSimilarity();
    static float defaultSpotterRescueMultiWordMinSimilarity();
    static bool defaultSpotterRescueEnabled();

    struct VocabSizeConfig {
        float minSimilarity = minSimilarityFloor;
        float cbw = 4.5f;
        bool operator==(const VocabSizeConfig&) const = default;
    };
    static VocabSizeConfig rescorerConfig(int64_t vocabSize);

    // Nothing when the variable is absent or does not parse in full.
    static std::optional<int64_t> envInt(const std::string& name);
    static std::optional<float> envFloat(const std::string& name);
    static std::optional<bool> envBool(const std::string& name);
};

}  // namespace vocalith
