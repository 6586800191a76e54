/*
 * Runs greedy token-and-duration decoding over one encoder window. For each frame it feeds the
 * prediction network's projection and the encoder frame to the joint network. It applies the
 * language filters to the chosen token and advances by the predicted duration, and each emitted
 * token runs the prediction network again. The caller's TdtDecoderState carries the LSTM arrays,
 * the cached projection, the last token and the time jump between windows. Calls for consecutive
 * windows must therefore share one state in order.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderV3.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ML/PredictionOptions.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointInputProvider.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtModelInference.hpp"
#include "Vocalith/Shared/ANEMemoryUtils.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/TokenLanguageFilter.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

// A non-finite probability becomes 0, and others are clamped to [0, 1]; for example, 1.3 becomes
// 1.
float clampProbability(float p) {
    if (!std::isfinite(p)) return 0;
    return std::max(std::min(p, 1.0f), 0.0f);
}

// The prediction network with its inputs built once: the token goes into `targets` in place, and the
// LSTM state is read from and written back into the state's own arrays.
class PredictionNetwork {
public:
    // targetLength is fixed at 1 because each run feeds exactly one token.
    PredictionNetwork(const platform::ml::Model& model, TdtDecoderState& state)
        : model_(model), state_(state), targets_({1, 1}, DataType::int32), targetLength_({1}, DataType::int32) {
        *targetLength_.data<int32_t>() = 1;
        bind();
    }

    MultiArray run(int64_t token) {
        // update may have swapped the state's arrays for new ones, so the inputs are rebound
        // before the next run reads stale handles.
        if (!state_.hiddenState.isSameArray(boundHidden_) || !state_.cellState.isSameArray(boundCell_)) bind();
        *targets_.data<int32_t>() = static_cast<int32_t>(token);
        // The options ask for h_out and c_out to be written into the bound state arrays, so the
        // state advances in place.
        const FeatureProvider output = model_.prediction(inputs_, options_);
        state_.update(output);
        return TdtDecoderV3::extractFeatureValue(output, "decoder", "Invalid decoder output");
    }

private:
    void bind() {
        boundHidden_ = state_.hiddenState;
        boundCell_ = state_.cellState;
        // Inputs and output backings name the same arrays held by the state, which makes each run
        // read and overwrite that state.
        inputs_ = FeatureProvider{{"targets", targets_}, {"target_length", targetLength_},
                                  {"h_in", boundHidden_}, {"c_in", boundCell_}};
        options_.setOutputBackings({{"h_out", boundHidden_}, {"c_out", boundCell_}});
    }

    const platform::ml::Model& model_;
    TdtDecoderState& state_;
    MultiArray targets_;
    MultiArray targetLength_;
    MultiArray boundHidden_;
    MultiArray boundCell_;
    FeatureProvider inputs_;
    platform::ml::PredictionOptions options_;
};

}  // namespace

// Built once on first call as a function-local static and shared by every later call.
const std::unordered_set<int64_t>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int64_t> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
    return ids;
}

MultiArray TdtDecoderV3::extractFeatureValue(const FeatureProvider& from, std::string_view key,
                                             std::string_view errorMessage) {
    MultiArray array = from.multiArray(key);
    if (!array) throw ASRError::processingFailed(std::string(errorMessage));
    return array;
}

void TdtDecoderV3::tokenLanguageFilter(int64_t& label, float& score, const std::optional<std::vector<int64_t>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const Vocabulary* vocabulary,
                                       int64_t blankId) {
    // The label stays unchanged for blank, for no hint, vocabulary or top-K, for an unknown token,
    // for empty piece text, or for a piece already in the hint's script.
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    const auto entry = vocabulary->find(label);
    if (entry == vocabulary->end()) return;
    const std::string text = TokenLanguageFilter::pieceText(entry->second);
    if (text.empty() || TokenLanguageFilter::matches(text, language->script())) return;
    // The score becomes the filter's candidate probability after clamping; without a candidate,
    // label and score are kept.
    if (const auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, language->script())) {
        label = candidate->tokenId;
        score = clampProbability(candidate->probability);
    }
}

void TdtDecoderV3::applyEnglishBlocklist(int64_t& label, float& score, const std::vector<int64_t>& topKIds,
                                         const std::vector<float>& topKLogits, const Vocabulary& vocabulary,
                                         int64_t blankId) {
    const auto& blocked = englishBlocklistIds();
    if (label == blankId || !blocked.contains(label)) return;
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const int64_t id = topKIds[i];
        // Candidates must be non-blank, not block-listed and present in the vocabulary, with empty
        // or Latin text. A strictly greater logit wins, so ties keep the earlier entry.
        if (id == blankId || blocked.contains(id)) continue;
        const auto entry = vocabulary.find(id);
        if (entry == vocabulary.end()) continue;
        const std::string text = TokenLanguageFilter::pieceText(entry->second);
        if (!text.empty() && !TokenLanguageFilter::matches(text, Script::latin)) continue;
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;
    // The score is the chosen logit's softmax share over all top-K logits, shifted by the maximum.
    // Example: logits [2, 1, 0] with index 1 chosen gives e^-1 / (1 + e^-1 + e^-2) ≈ 0.368 / 1.503
    // ≈ 0.245.
    float top = -INFINITY;
    for (float logit : topKLogits) {
        if (logit > top) top = logit;
    }
    float sum = 0;
    for (float logit : topKLogits) sum += std::exp(logit - top);
    label = topKIds[*best];
    const float share = std::exp(topKLogits[*best] - top) / sum;
    // A NaN share (from a non-finite logit) would reach the confidences unchecked.
    score = sum > 0 && !std::isnan(share) ? share : 0;
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int64_t encoderSequenceLength,
                                              int64_t actualAudioFrames, const platform::ml::Model& decoderModel,
                                              const platform::ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int64_t contextFrameAdjustment, bool isLastChunk,
                                              int64_t globalFrameOffset, std::optional<Language> language,
                                              const Vocabulary* vocabulary,
                                              const std::unordered_set<int64_t>* punctuationTokenIds,
                                              std::optional<int64_t> emitTokensAfterGlobalFrame,
                                              std::optional<int64_t> initialTimeIndexOverride,
                                              std::stop_token stop) const {
    const TdtConfig& tdt = config_.tdtConfig;
    const int64_t blank = tdt.blankId;

    // With fewer than two frames, nothing is decoded and the result carries a plain copy of the
    // state, sharing its arrays.
    if (encoderSequenceLength < 2) {
        TdtHypothesis untouched;
        untouched.decState = decoderState;
        return untouched;
    }
    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
    TdtHypothesis hypothesis;
    // A plain copy shares the LSTM arrays, so prediction runs on `working` write into the caller's
    // arrays as well.
    hypothesis.decState = decoderState;

    const int64_t frameCount = std::min(actualAudioFrames, encoderSequenceLength);
    const int64_t lastFrame = frameCount - 1;
    int64_t t = 0;
    // The start frame comes from the override, else from the context adjustment on a first window,
    // else 25 when both the jump and the adjustment are 0. Otherwise it is the jump plus the
    // adjustment, floored at 0; for example, jump -3 with adjustment 10 starts at frame 7.
    if (initialTimeIndexOverride) t = *initialTimeIndexOverride;
    else if (!decoderState.timeJump) t = contextFrameAdjustment;
    else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) t = 25;
    else t = std::max<int64_t>(0, *decoderState.timeJump + contextFrameAdjustment);
    if (t >= frameCount) return hypothesis;

    // Working arrays, made once and refilled in place for every step.
    const MultiArray encoderStep =
        ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, DataType::float32, true);
    const MultiArray decoderStep =
        ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::hiddenSize, 1}, DataType::float32, true);
    float* const encoderDest = encoderStep.data<float>();
    const int64_t encoderDestStride = encoderStep.strides()[1];
    const ReusableJointInputProvider jointInputs(encoderStep, decoderStep);
    const TdtModelInference inference(jointModel);
    TdtDecoderState& working = *hypothesis.decState;
    PredictionNetwork predictor(decoderModel, working);

    // With no last token and no cached projection, the state is zeroed and primed with blank. The
    // projection is cached on the caller's state, not on the result's copy.
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        working.reset();
        decoderState.predictorOutput = predictor.run(blank);
        hypothesis.decState->predictorOutput.reset();
    }
    int64_t currentToken = decoderState.lastToken.value_or(blank);

    // Room for every token the pass and the flush can record, so the loop never grows a list.
    const auto capacity = static_cast<std::size_t>(std::min(frameCount - t, std::max<int64_t>(0, tdt.maxTokensPerChunk)) +
                                                   std::max<int64_t>(0, tdt.maxSymbolsPerStep) + 1);
    hypothesis.ySequence.reserve(capacity);
    hypothesis.timestamps.reserve(capacity);
    hypothesis.tokenDurations.reserve(capacity);
    hypothesis.tokenConfidences.reserve(capacity);

    const bool needsTopK = language.has_value();
    const bool frenchBlocklist = language && *language == Language::Kind::french && vocabulary;
    const auto prepareDecoderStep = [&] {
        const MultiArray projection =
            decoderState.predictorOutput ? *decoderState.predictorOutput : predictor.run(currentToken);
        TdtModelInference::normalizeDecoderProjection(projection, decoderStep);
    };
    const auto joint = [&](int64_t frame) {
        return inference.runJointPrepared(frames, frame, jointModel, encoderDest, encoderDestStride, jointInputs,
                                          needsTopK);
    };
    // Steps shared by the main step and the blank run: the token, its clamped probability after the
    // language handling, and its duration in frames.
    const auto interpret = [&](const TdtJointDecision& decision, int64_t& label, float& score) {
        label = decision.tokenId;
        score = clampProbability(decision.probability);
        if (language) {
            tokenLanguageFilter(label, score, decision.topKIds, decision.topKLogits, language, vocabulary, blank);
            if (frenchBlocklist && decision.topKIds && decision.topKLogits) {
                applyEnglishBlocklist(label, score, *decision.topKIds, *decision.topKLogits, *vocabulary, blank);
            }
        }
        return TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
    };
    // Tokens before emitTokensAfterGlobalFrame go to the suppressed lists but still run the
    // predictor, so later tokens keep their context.
    const auto record = [&](int64_t label, float score, int64_t frame, int64_t duration) {
        const int64_t global = globalFrameOffset + frame;
        if (!emitTokensAfterGlobalFrame || global >= *emitTokensAfterGlobalFrame) {
            hypothesis.ySequence.push_back(label);
            hypothesis.score += score;
            hypothesis.timestamps.push_back(global);
            hypothesis.tokenConfidences.push_back(score);
            hypothesis.tokenDurations.push_back(duration);
        } else {
            hypothesis.suppressedTokens.push_back(label);
            hypothesis.suppressedTimestamps.push_back(global);
        }
        hypothesis.lastToken = label;
        decoderState.predictorOutput = predictor.run(label);
        currentToken = label;
    };

    int64_t tokensCounted = 0;
    int64_t symbolsAtFrame = 0;
    int64_t lastEmissionFrame = -1;
    while (t < frameCount) {
        checkCancellation(stop);
        prepareDecoderStep();
        int64_t label = blank;
        float score = 0;
        int64_t duration = interpret(joint(t), label, score);
        // A zero-duration token on a frame that already emitted becomes duration 1; the first
        // token at a frame keeps 0.
        if (label != blank && duration == 0) duration = (t == lastEmissionFrame && symbolsAtFrame > 0) ? 1 : 0;
        // A blank moves at least one frame, while a token moves by its duration, which can be 0
        // and so stay on the same frame.
        int64_t skip = label == blank ? std::max<int64_t>(1, duration) : duration;
        int64_t next = t + skip;

        // Blank runs reuse the prepared decoder step: only the encoder frame changes.
        int64_t found = t;
        // No token was emitted in the blank run, so the decoder step stays valid and only the
        // joint is re-run on later frames.
        while (label == blank && next < frameCount) {
            checkCancellation(stop);
            found = next;
            duration = interpret(joint(found), label, score);
            skip = label == blank ? std::max<int64_t>(1, duration) : duration;
            next = found + skip;
        }
        t = found;

        // A token whose advance reaches the window's end is not recorded, and the loop ends with t
        // at or past frameCount.
        if (label == blank || next >= frameCount) {
            t = next;
            continue;
        }
        // The token over maxTokensPerChunk is not recorded, and the pass stops.
        if (++tokensCounted > tdt.maxTokensPerChunk) {
            t = next;
            break;
        }
        record(label, score, t, skip);

        // Staying on a frame is allowed while the per-frame count is below maxSymbolsPerStep. A
        // new frame restarts the count at 1. Otherwise the count is cleared and t is forced
        // forward.
        if (t == lastEmissionFrame && ++symbolsAtFrame < tdt.maxSymbolsPerStep) {
            t = next;
        } else if (t != lastEmissionFrame && tdt.maxSymbolsPerStep > 1) {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
            t = next;
        } else {
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
            // A forced advance that cannot move (the last frame) would re-evaluate that frame until the
            // token limit, repeating its token; there is nothing left to advance to, so the pass ends.
            const int64_t advanced = std::min(lastFrame, next + 1);
            // Example with 50 frames: t = 30 and next = 30 give t = 31. At t = 49 and next = 49,
            // advanced equals t, so t becomes 50 and the loop ends.
            t = advanced > t ? advanced : next + 1;
        }
    }

    // The last window gets a flush of at most maxSymbolsPerStep joint calls, stopping early after
    // consecutiveBlankLimit blanks in a row. No language filtering is applied here.
    if (isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
        int64_t t2 = t;
        int64_t attempts = 0;
        int64_t budget = tdt.maxSymbolsPerStep - 1;
        int64_t blanks = 0;
        const int64_t k = frames.count - 1;
        while (true) {
            checkCancellation(stop);
            prepareDecoderStep();
            // Calls rotate through the current flush frame, the last frame and the second-to-last
            // frame, each clamped to the view's final frame.
            const int64_t candidates[3]{std::min(k, t2), std::min(k, lastFrame),
                                        std::min(k, std::max<int64_t>(0, frameCount - 2))};
            const TdtJointDecision decision = joint(candidates[attempts % 3]);
            const int64_t label = decision.tokenId;
            const float score = clampProbability(decision.probability);
            const int64_t duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
            if (label == blank) {
                ++blanks;
            } else {
                record(label, score, std::min(lastFrame, t2), duration);
                blanks = 0;
            }
            t2 = std::min(frameCount, t2 + std::max<int64_t>(1, duration));
            // The budget starts at maxSymbolsPerStep - 1 and is checked after each call, so 10
            // allows 10 joint calls.
            if (budget == 0) break;
            --budget;
            ++attempts;
            if (blanks >= tdt.consecutiveBlankLimit) break;
        }
        // Drops the projection cached by the flush's last recorded token.
        decoderState.predictorOutput.reset();
    }

    // The working arrays may be new objects after update, so the caller's state takes them
    // explicitly.
    decoderState.hiddenState = working.hiddenState;
    decoderState.cellState = working.cellState;
    decoderState.predictorOutput = working.predictorOutput;
    // A window with no token keeps the previous last token.
    decoderState.lastToken = hypothesis.lastToken ? hypothesis.lastToken : decoderState.lastToken;
    // The caller's punctuation set is used when given, else the shared constant list.
    const bool endsOnPunctuation =
        decoderState.lastToken &&
        (punctuationTokenIds ? punctuationTokenIds->contains(*decoderState.lastToken)
                             : std::ranges::find(ASRConstants::punctuationTokens, *decoderState.lastToken) !=
                                   ASRConstants::punctuationTokens.end());
    // After punctuation, the cached projection is dropped so the next window runs the predictor
    // afresh.
    if (endsOnPunctuation) decoderState.predictorOutput.reset();
    // The jump is how far t ended from the window's end. Example: t = 103 with 100 frames gives 3;
    // a stop on the token limit gives a negative jump. The last chunk clears it.
    decoderState.timeJump = isLastChunk ? std::nullopt : std::optional<int64_t>(t - frameCount);
    return hypothesis;
}

}  // namespace vocalith
