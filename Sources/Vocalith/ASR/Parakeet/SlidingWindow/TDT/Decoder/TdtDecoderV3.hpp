#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/ASRConfig.hpp"
#include "Vocalith/ASR/Parakeet/Language.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Greedy token-and-duration decoding of one encoder window. The joint network picks each token and its
// duration; the decoder follows the durations across the frames, filters tokens by the language hint and
// carries the prediction network's state in the caller's TdtDecoderState.
class TdtDecoderV3 {
public:
    using Vocabulary = std::unordered_map<int64_t, std::string>;

    explicit TdtDecoderV3(ASRConfig config) : config_(std::move(config)) {}

    const ASRConfig& config() const { return config_; }

    // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of the window. Model,
    // shape and cancellation errors are thrown; the state then keeps what the prediction network wrote.
    TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                    int64_t actualAudioFrames, const platform::ml::Model& decoderModel,
                                    const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                    int64_t contextFrameAdjustment, bool isLastChunk, int64_t globalFrameOffset,
                                    std::optional<Language> language = std::nullopt,
                                    const Vocabulary* vocabulary = nullptr,
                                    const std::unordered_set<int64_t>* punctuationTokenIds = nullptr,
                                    std::optional<int64_t> emitTokensAfterGlobalFrame = std::nullopt,
                                    std::optional<int64_t> initialTimeIndexOverride = std::nullopt,
                                    std::stop_token stop = {}) const;

    // Replaces a token written outside the hint's script by the best top-K candidate inside it.
    static void tokenLanguageFilter(int64_t& label, float& score, const std::optional<std::vector<int64_t>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const Vocabulary* vocabulary, int64_t blankId);
    // For French: replaces a block-listed English token by the best Latin candidate.
    static void applyEnglishBlocklist(int64_t& label, float& score, const std::vector<int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                      int64_t blankId);
    static const std::unordered_set<int64_t>& englishBlocklistIds();

    // The multi-array under `key`, else ASRError (processingFailed) with `errorMessage`.
    static platform::ml::MultiArray extractFeatureValue(const platform::ml::FeatureProvider& from, std::string_view key,
                                                        std::string_view errorMessage);

private:
    AppLogger logger_{"TDT"};
    ASRConfig config_;
};

}  // namespace vocalith
