/*
 * Declares the CTC keyword spotter, its detection and result types, and the window constants for
 * 16 kHz audio. Public calls either run audio through the models or take precomputed
 * log-probabilities. Private helpers form the model pipeline. The logger, models, blank id, debug
 * flag, temperature and blank bias are set at construction and read by const methods.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcDPAlgorithm.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcLogProbResult.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Spots custom-vocabulary terms in 16 kHz audio through the auxiliary CTC models. Immutable: copies
// share the loaded models and may be used from several threads at once.
class CtcKeywordSpotter {
public:
    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // log-probability per real token
        // The frame count of the whole log-probability matrix, the same for every detection from
        // one call.
        int64_t totalFrames = 0;
        int64_t startFrame = 0;  // first frame of the term
        int64_t endFrame = 0;    // one past the frame of its last token
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        // The rows the detections were searched in, returned so further searches need not
        // recompute them.
        std::vector<std::vector<float>> logProbs;
        // Seconds per frame; multiply a frame index by it to get a time.
        double frameDuration = 0;
        int64_t totalFrames = 0;
    };

    static constexpr int64_t sampleRate = 16000;
    // One model window: 15 s at 16 kHz.
    static constexpr int64_t maxModelSamples = 240000;
    // Consecutive windows share 2 s of audio.
    static constexpr int64_t chunkOverlapSamples = 32000;

    // The blank id selects the row entry that applyBlankBias lowers and that the DP treats as
    // blank.
    explicit CtcKeywordSpotter(CtcModels models, int64_t blankId = ContextBiasingConstants::defaultBlankId);

    int64_t blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // Detections come only from terms at least minTermLength long that have token ids.
    SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore = std::nullopt) const;
    // The best alignment of the tokens inside frames [searchStartFrame, searchEndFrame); minus infinity
    // when none is possible.
    CtcDPAlgorithm::Occurrence ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                                      const std::vector<int64_t>& keywordTokens,
                                                      int64_t searchStartFrame, int64_t searchEndFrame) const;

    // Log-softmax with temperature, then blank bias, row by row, on rows the caller supplies.
    static std::vector<std::vector<float>> applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                           int64_t blankId, float temperature, float blankBias);

private:
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
    CtcLogProbResult computeWithStagedModels(const float* samples, int64_t count) const;
    std::pair<platform::ml::MultiArray, int64_t> prepareAudioArray(const float* samples, int64_t count) const;
    platform::ml::FeatureProvider makeAudioFeatureProvider(const platform::ml::MultiArray& array, int64_t length) const;
    platform::ml::FeatureProvider makeEncoderInput(const platform::ml::MultiArray& melFeatures,
                                                   std::optional<int64_t> melLength) const;
    std::vector<std::vector<float>> makeLogProbs(const platform::ml::MultiArray& output, float temperature,
                                                 float blankBias) const;
    static std::vector<float> logSoftmax(std::vector<float> row, float temperature);
    static void applyBlankBias(std::vector<float>& row, int64_t blankId, float blankBias);
    std::vector<std::vector<float>> trimLogProbs(std::vector<std::vector<float>> logProbs, int64_t audioSampleCount) const;

    AppLogger logger_;
    CtcModels models_;
    int64_t blankId_;
    // Debug logging happens only when this is true; it starts false.
    bool debugMode_ = false;
    // The temperature and blank bias that computeWithStagedModels applies to every window.
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace vocalith
