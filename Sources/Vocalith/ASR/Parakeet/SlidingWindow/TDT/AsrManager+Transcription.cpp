#include <cctype>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    if (config_.sampleRate <= 0) {
        throw ASRError::processingFailed("Invalid sample rate: " + std::to_string(config_.sampleRate));
    }
    const auto n = static_cast<int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    if (n > ASRConstants::maxModelSamples) {
        return transcribeLong(std::make_shared<ArrayAudioSampleSource>(samples), n, start, language);
    }

    // The real audio rounded up to whole encoder frames where that stays inside the window, then zeros.
    const int64_t aligned = ASRConstants::calculateEncoderFrames(n) * ASRConstants::samplesPerEncoderFrame;
    const int64_t actualLength = aligned > n && aligned <= ASRConstants::maxModelSamples ? aligned : n;
    std::vector<float> window = samples;
    window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

    const InferenceResult decoded = executeMLInferenceWithTimings(window, actualLength, std::nullopt, decoderState, 0,
                                                                  true, 0, language);
    const TdtHypothesis& h = decoded.hypothesis;
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = convertTokensToText(h.ySequence);
    const bool isEmpty = text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;

    ASRResult result;
    result.text = text;
    result.confidence = calculateConfidence(static_cast<int64_t>(h.ySequence.size()), isEmpty, h.tokenConfidences);
    result.duration = double(n) / double(config_.sampleRate);
    result.processingTime = processingTime;
    result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    return result;
}

}  // namespace vocalith
