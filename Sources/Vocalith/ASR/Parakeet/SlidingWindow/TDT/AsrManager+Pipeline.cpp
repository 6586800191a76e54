/*
 * Runs one window of audio through the batch model chain: preprocessor, optional encoder, then the
 * TDT decoder. It also retries v3 windows that decode empty despite audible speech.
 * executeMLInferenceWithTimings does a plain run on the caller's decoder state. When that run
 * yields no tokens for audio that is long and loud enough, it reruns the window from a saved copy
 * of the state under each length policy in turn, keeping the first credible result and its state.
 * runInference applies a policy by trimming the tail, withholding the declared length from the
 * preprocessor, or declaring the whole mel to the encoder, and checks model outputs for non-finite
 * values before decoding.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV2.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/MLArrayCache.hpp"

namespace vocalith {

using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

constexpr int64_t recoveryMinimumSamples = 32000;

std::string joinedNames(const FeatureProvider& provider) {
    std::string text;
    for (const std::string& name : provider.featureNames()) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The first element of an integer-valued output, refusing values that are not whole finite numbers.
int64_t firstInteger(const MultiArray& array, const char* what) {
    // Negative, non-finite and above-1e12 values are refused. An accepted value is truncated
    // toward zero, so 3.7 gives 3.
    if (array.count() < 1) throw ASRError::processingFailed(std::string("Empty ") + what);
    const double value = array.value(0);
    if (!std::isfinite(value) || value < 0 || value > 1e12) {
        throw ASRError::processingFailed(std::string("Invalid ") + what);
    }
    return static_cast<int64_t>(value);
}

// Damaged weights (NaN or Inf) make the decoder read blanks or noise that look like a transcript: the
// front end's answer is refused instead.
void requireFinite(const MultiArray& array, const char* model) {
    // A missing array passes. The float32 contiguous case reads the buffer in place, and any other
    // layout is converted to floats first. Every element is checked, with no early exit.
    if (!array) return;
    bool finite = true;
    if (array.dataType() == platform::ml::DataType::float32 && array.isContiguous()) {
        const float* values = array.data<float>();
        for (int64_t i = 0, n = array.count(); i < n; ++i) finite &= std::isfinite(values[i]);
    } else {
        for (const float value : array.toFloats()) finite &= std::isfinite(value);
    }
    if (!finite) throw ASRError::processingFailed(std::string(model) + " output holds a non-finite value");
}

const char* caseName(AsrModelVersion version) {
    // Only reached for versions outside the v3 family other than tdtJa, so any such version except
    // tdtCtc110m is named "v2".
    return version == AsrModelVersion::tdtCtc110m ? "tdtCtc110m" : "v2";
}

// Gives the preprocessor's sample array back to the shared cache however the run ends.
struct ReturnToCache {
    MultiArray array;
    // Runs on every exit from runInference, including the throws after the preprocessor input is
    // made, so the array goes back to the cache even on failure.
    ~ReturnToCache() {
        if (array) sharedMLArrayCache().returnArray(array);
    }
};

}  // namespace

// Names the contained options in this fixed order, joined by "+". For example, encoderFull with
// trimmedTail gives "encoderFull+trimmedTail", and a policy with none reads "actual".
std::string AsrManager::InferenceLengthPolicy::description() const {
    std::string text;
    const std::pair<int64_t, const char*> names[]{
        {encoderFull, "encoderFull"}, {preprocessorFull, "preprocessorFull"}, {trimmedTail, "trimmedTail"}};
    for (const auto& [option, name] : names) {
        if (contains(option)) text += (text.empty() ? "" : "+") + std::string(name);
    }
    return text.empty() ? "actual" : text;
}

const std::vector<AsrManager::InferenceLengthPolicy>& AsrManager::emptyDecodeRecoveryPolicies() {
    // Tried in this order by executeMLInferenceWithTimings, which stops at the first credible
    // result.
    static const std::vector<InferenceLengthPolicy> policies{{1}, {2}, {4}, {5}, {6}};
    return policies;
}

// Pads with zeros up to the next whole encoder frame only when alignment is allowed, the audio
// falls short of that frame and the window spans fewer than 188 frames. Otherwise the samples are
// returned unchanged. The second value is the length to declare: the padded length or the original
// count.
std::pair<std::vector<float>, int64_t> AsrManager::frameAlignedAudio(const std::vector<float>& samples,
                                                                     bool allowAlignment) {
    const auto n = static_cast<int64_t>(samples.size());
    const int64_t frames = ASRConstants::calculateEncoderFrames(n);
    const int64_t aligned = frames * ASRConstants::samplesPerEncoderFrame;
    if (allowAlignment && n < aligned && frames < 188) {
        std::vector<float> padded = samples;
        padded.resize(static_cast<std::size_t>(aligned), 0.0f);
        return {std::move(padded), aligned};
    }
    return {samples, n};
}

// Measures only the real part of the window, the smaller of the buffer and actualLength. For
// example, 40000 real samples all at 0.01 give an RMS of 0.01, which is at least 0.003, so
// recovery is armed. Fewer than 32000 samples never arm it.
bool AsrManager::shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength) {
    const int64_t n = std::min(static_cast<int64_t>(samples.size()), actualLength);
    if (n < recoveryMinimumSamples) return false;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float s = samples[static_cast<std::size_t>(i)];
        sum += static_cast<double>(s * s);
    }
    // A NaN energy compares false, so damaged audio never arms recovery.
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
    float sum = 0;
    for (float c : hypothesis.tokenConfidences) sum += c;
    return sum / static_cast<float>(hypothesis.tokenConfidences.size()) >= 0.7f;
}

// Rewrites mel_length to the size of the mel's third dimension, keeping mel_length's own shape and
// type; a mel shaped [1, 128, 300] declares 300. Inputs that lack either array, or whose mel is
// not three-dimensional, pass through unchanged.
FeatureProvider AsrManager::declaringFullMelLength(const FeatureProvider& provider) {
    const MultiArray mel = provider.multiArray("mel");
    const MultiArray melLength = provider.multiArray("mel_length");
    if (!mel || !melLength || mel.shape().size() != 3) return provider;
    MultiArray full(melLength.shape(), melLength.dataType());
    if (full.count() > 0) full.setValue(0, static_cast<double>(mel.shape()[2]));
    FeatureProvider::Dictionary features = provider.features();
    features["mel_length"] = full;
    return FeatureProvider(std::move(features));
}

// When the preprocessor already produced every input the encoder declares, its output is used
// whole. Otherwise a new set is built with only the declared inputs, each taken from the
// preprocessor output or else from the preprocessor's input. A missing input throws, listing both
// sets of names.
FeatureProvider AsrManager::prepareEncoderInput(const platform::ml::Model& encoder,
                                                const FeatureProvider& preprocessorOutput,
                                                const FeatureProvider& originalInput) {
    const auto& required = encoder.description().inputs;
    const bool complete = std::all_of(required.begin(), required.end(), [&](const auto& input) {
        return preprocessorOutput.featureValue(input.name).has_value();
    });
    if (complete) return preprocessorOutput;
    FeatureProvider::Dictionary features;
    for (const auto& input : required) {
        auto value = preprocessorOutput.featureValue(input.name);
        if (!value) value = originalInput.featureValue(input.name);
        if (!value) {
            throw ASRError::processingFailed("Missing required encoder input: " + input.name +
                                             ". Available inputs: " + joinedNames(preprocessorOutput) +
                                             ", fallback inputs: " + joinedNames(originalInput));
        }
        features.emplace(input.name, *value);
    }
    return FeatureProvider(std::move(features));
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    const std::vector<float>& samples, std::optional<int64_t> originalLength,
    std::optional<int64_t> actualAudioFrames, TdtDecoderState& decoderState, int64_t contextFrameAdjustment,
    bool isLastChunk, int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<int64_t> emitTokensAfterGlobalFrame, std::optional<int64_t> initialTimeIndexOverride,
    std::stop_token stop) {
    const auto state = installed();
    const int64_t realLength = originalLength.value_or(static_cast<int64_t>(samples.size()));
    // The state is kept before every v3 decode (two small arrays), and the window's speech is measured
    // only once a decode comes back empty: most windows decode, and the measure reads the whole window.
    std::optional<TdtDecoderState> snapshot;
    // Only v3-family models get a snapshot. Without one the plain result is returned as it is, so
    // other versions are never retried.
    if (state->models && state->models->version.isV3Family())
        snapshot = TdtDecoderState::copyOf(decoderState);
    const auto run = [&](InferenceLengthPolicy policy, TdtDecoderState& target) {
        return runInference(*state, samples, originalLength, actualAudioFrames, policy, target,
                            contextFrameAdjustment, isLastChunk, globalFrameOffset, language,
                            emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    };
    InferenceResult plain = run({}, decoderState);
    // Any emitted or suppressed token counts as a decode. The speech measure is the last
    // condition, so it is computed only when the others allow recovery.
    if (!plain.hypothesis.ySequence.empty() || !plain.hypothesis.suppressedTokens.empty() || !snapshot ||
        !shouldRecoverEmptyDecode(samples, realLength)) {
        return plain;
    }

    for (const InferenceLengthPolicy& policy : emptyDecodeRecoveryPolicies()) {
        // Each attempt starts from the same pre-decode snapshot, not from the state a failed
        // attempt left behind.
        TdtDecoderState attempt = TdtDecoderState::copyOf(*snapshot);
        InferenceResult recovered = run(policy, attempt);
        if (!recoveryIsCredible(recovered.hypothesis)) continue;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", double(realLength) / 16000.0);
        logger_.info("Empty decode of " + std::string(seconds) + " s of speech recovered with the " +
                     policy.description() +
                     " length policy: " + std::to_string(recovered.hypothesis.ySequence.size()) + " tokens");
        // The caller's state takes the successful attempt's state. When no policy is credible, the
        // state left by the plain run stays, along with its empty result.
        decoderState = attempt;
        return recovered;
    }
    return plain;
}

AsrManager::InferenceResult AsrManager::runInference(
    const Installed& installed, const std::vector<float>& samples, std::optional<int64_t> originalLength,
    std::optional<int64_t> actualAudioFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, int64_t contextFrameAdjustment, bool isLastChunk,
    int64_t globalFrameOffset, std::optional<Language> language,
    std::optional<int64_t> emitTokensAfterGlobalFrame, std::optional<int64_t> initialTimeIndexOverride,
    const std::stop_token& stop) const {
    const auto count = static_cast<int64_t>(samples.size());
    const int64_t realLength = originalLength.value_or(count);

    const std::vector<float>* window = &samples;
    std::vector<float> trimmed;
    int64_t declared = realLength;
    // For realLength 50000, keep is 46800, rounded down to a whole encoder frame and never above
    // realLength. Below 35200 samples keep becomes 32000, still capped at realLength. Samples from
    // the declared end up to the real end are zeroed in a copy, and padding beyond realLength
    // stays as it was.
    if (lengthPolicy.contains(InferenceLengthPolicy::trimmedTail)) {
        const int64_t keep = std::max<int64_t>(realLength - 3200, recoveryMinimumSamples);
        // Never declare more real audio than there is.
        declared =
            std::min(keep / ASRConstants::samplesPerEncoderFrame * ASRConstants::samplesPerEncoderFrame,
                     std::max<int64_t>(realLength, 0));
        if (declared < count) {
            trimmed = samples;
            std::fill(trimmed.begin() + declared, trimmed.begin() + std::min(realLength, count), 0.0f);
            window = &trimmed;
        }
    }

    // preprocessorFull passes the preprocessor no length. Otherwise it gets the declared length,
    // trimmed or real.
    const std::optional<int64_t> audioLength = lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull)
                                                   ? std::nullopt
                                                   : std::optional(declared);
    const FeatureProvider preprocessorInput = preparePreprocessorInput(*window, audioLength);
    const ReturnToCache giveBack{preprocessorInput.multiArray("audio_signal")};

    if (!installed.models || !installed.models->preprocessor) throw ASRError::notInitialized();
    const AsrModels& models = *installed.models;
    checkCancellation(stop);
    // Counted before the preprocessor runs, so a window whose model then throws is still counted.
    encodedWindows_.fetch_add(1, std::memory_order_relaxed);
    const FeatureProvider preprocessorOutput = models.preprocessor->prediction(preprocessorInput);
    // Checked only when a separate encoder follows; without one, the later check on the decoder's
    // input covers the preprocessor's output.
    if (models.encoder) requireFinite(preprocessorOutput.multiArray("mel"), "Preprocessor");

    FeatureProvider encoderOutput = preprocessorOutput;
    if (models.encoder) {
        FeatureProvider encoderInput =
            prepareEncoderInput(*models.encoder, preprocessorOutput, preprocessorInput);
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull))
            encoderInput = declaringFullMelLength(encoderInput);
        checkCancellation(stop);
        encoderOutput = models.encoder->prediction(encoderInput);
    }
    const MultiArray encoder = encoderOutput.multiArray("encoder");
    if (!encoder) throw ASRError::processingFailed("Invalid encoder output");
    const MultiArray encoderLength = encoderOutput.multiArray("encoder_length");
    if (!encoderLength) throw ASRError::processingFailed("Invalid encoder output length");
    const int64_t encoderSequenceLength = firstInteger(encoderLength, "encoder output length");

    int64_t frames = 0;
    // trimmedTail decodes only the frames of the declared length. Otherwise the caller's frame
    // count is used, or failing that the frames of the real length.
    if (lengthPolicy.contains(InferenceLengthPolicy::trimmedTail))
        frames = ASRConstants::calculateEncoderFrames(declared);
    else
        frames = actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(realLength));

    if (!models.decoder || !models.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = models.version;
    ASRConfig decoderConfig = config_;
    decoderConfig.tdtConfig.blankId = version.blankId();
    decoderConfig.encoderHiddenSize = version.encoderHiddenSize();

    std::optional<Language> hint = language;
    const Vocabulary* vocabulary = &installed.vocabulary;
    // Versions outside the v3 family drop the language hint and the vocabulary filter. All of them
    // except tdtJa also decode with the configuration adjusted by TdtDecoderV2.
    if (!version.isV3Family()) {
        if (language) {
            if (version == AsrModelVersion::tdtJa) {
                logger_.debug(
                    "Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports "
                    "Latin/Cyrillic only; Japanese output is always kept.");
            } else {
                logger_.debug(
                    std::string("Ignoring `language` hint: script filtering requires the v3 joint decoder; "
                                "loaded model is ") +
                    caseName(version) + ".");
            }
        }
        hint.reset();
        vocabulary = nullptr;
        if (version != AsrModelVersion::tdtJa) decoderConfig = TdtDecoderV2(decoderConfig).config;
    }
    // The decoder reads no frame when fewer than two are valid.
    if (encoderSequenceLength >= 2 &&
        !EncoderFrameView(encoder, encoderSequenceLength, decoderConfig.encoderHiddenSize)
             .validFramesAreFinite()) {
        throw ASRError::processingFailed(std::string(models.encoder ? "Encoder" : "Preprocessor") +
                                         " output holds a non-finite value");
    }
    // The v3 decoder class runs for every version; what differs is the configuration, hint and
    // vocabulary chosen above.
    const TdtDecoderV3 decoder(decoderConfig);
    TdtHypothesis hypothesis = decoder.decodeWithTimings(
        encoder, encoderSequenceLength, frames, *models.decoder, *models.joint, decoderState,
        contextFrameAdjustment, isLastChunk, globalFrameOffset, hint, vocabulary,
        &installed.punctuationTokenIds, emitTokensAfterGlobalFrame, initialTimeIndexOverride, stop);
    // Returns the encoder's own sequence length alongside the hypothesis, not the frame count
    // passed to the decoder.
    return {std::move(hypothesis), encoderSequenceLength};
}

}  // namespace vocalith
