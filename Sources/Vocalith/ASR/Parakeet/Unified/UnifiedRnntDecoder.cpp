/*
 * Greedy transducer decoding over encoder frames. For each frame, the encoder column and the
 * prediction network's latest output go through the joint decision model, which returns one token
 * id. A non-blank id is emitted and fed back through the prediction network, and the joint is
 * asked again, up to maxSymbolsPerFrame times; blank moves on to the next frame. The h and c state
 * arrays and the last token persist between decode calls, and reset() restores the start values.
 * decode works on copies and commits them only after every frame succeeds.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedRnntDecoder.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedDecoderFeatureProvider.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedJointDecisionFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Both models take 32-bit token ids, so a blank index outside the int32 range is rejected when the
// decoder is built rather than silently truncated.
int32_t blankToken(int64_t blankIdx) {
    if (blankIdx < std::numeric_limits<int32_t>::min() || blankIdx > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("Unified blank index " + std::to_string(blankIdx) +
                                    " does not fit 32 bits");
    }
    return static_cast<int32_t>(blankIdx);
}

// Writes the value only into the first element; the callers use one-element shapes ({1, 1} for a
// token, {1} for a length).
ml::MultiArray int32Array(ml::Shape shape, int32_t value) {
    ml::MultiArray array(std::move(shape), ml::DataType::int32);
    *array.data<int32_t>() = value;
    return array;
}

// Element 0 of a model output as a token id; a non-finite or out-of-range value is a failed output.
int32_t readTokenId(const ml::MultiArray& array) {
    // value() yields a double whatever the array's type, so NaN, infinity and out-of-range values
    // are rejected before the cast, where converting them would be undefined.
    const double value = array.value(int64_t{0});
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed("Unified joint decision gave an invalid token_id");
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// blank_ is declared before lastToken_, so lastToken_ starts from the already checked blank; the
// blank check runs before the null-model check.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<const ml::Model> decoderModel,
                                       std::shared_ptr<const ml::Model> jointDecisionModel,
                                       UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      blank_(blankToken(config.blankIdx)),
      lastToken_(blank_) {
    // The members are already initialised here, so a missing model is reported only after the
    // blank index has passed its check.
    if (!decoderModel_ || !jointDecisionModel_) throw ASRError::notInitialized();
    hState_ = zeroState();
    cState_ = zeroState();
}

void UnifiedRnntDecoder::reset() {
    // Both arrays are made before either member is replaced, so a throw while making one leaves
    // the old state whole.
    ml::MultiArray h = zeroState();
    ml::MultiArray c = zeroState();
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = blank_;
}

// Shape [decoderLayers, 1, decoderHidden], matching the h and c the decoder model takes and
// returns.
ml::MultiArray UnifiedRnntDecoder::zeroState() const {
    return ml::MultiArray({config_.decoderLayers, 1, config_.decoderHidden}, ml::DataType::float32);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const ml::MultiArray& h,
                                                               const ml::MultiArray& c) const {
    // One prediction-network step: the token as a [1, 1] array plus a length of 1, fed from the
    // given h and c.
    const UnifiedDecoderFeatureProvider inputs{h, c, int32Array({1, 1}, token), int32Array({1}, 1)};
    const ml::FeatureProvider output = decoderModel_->prediction(inputs.provider());
    // The output goes to the joint decision step, and h_out and c_out become the state once the
    // token is committed; any missing output fails the step.
    DecoderStep step{output.multiArray("decoder"), output.multiArray("h_out"), output.multiArray("c_out")};
    if (!step.output || !step.hOut || !step.cOut) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

// Copies column timeIndex of a [1, hidden, frames] array into [1, hidden, 1]. The float32 path
// follows the strides, so non-contiguous layouts work. For example, a contiguous [1, 512, 40]
// array has strides [20480, 40, 1], so element i at time 3 is read at offset 3 + 40i. Other data
// types go through value() element by element.
ml::MultiArray UnifiedRnntDecoder::extractEncoderStep(const ml::MultiArray& encoded, int64_t timeIndex) {
    const int64_t hidden = encoded.shape()[1];
    ml::MultiArray step({1, hidden, 1}, ml::DataType::float32);
    float* out = step.data<float>();
    const int64_t hiddenStride = encoded.strides()[1];
    const int64_t timeStride = encoded.strides()[2];
    if (encoded.dataType() == ml::DataType::float32) {
        const float* in = encoded.data<float>() + timeIndex * timeStride;
        for (int64_t i = 0; i < hidden; ++i) out[i] = in[i * hiddenStride];
    } else {
        for (int64_t i = 0; i < hidden; ++i) {
            const int64_t index[3] = {0, i, timeIndex};
            out[i] = static_cast<float>(encoded.value(index));
        }
    }
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const ml::MultiArray& encoded,
                                                                     int64_t frameBegin, int64_t frameEnd,
                                                                     int64_t globalFrameOffset) {
    // Only batch 0 is ever read, but the batch dimension must exist.
    if (!encoded || encoded.shape().size() != 3 || encoded.shape()[0] < 1) {
        throw ASRError::processingFailed("Unified encoder output has an unexpected shape");
    }
    const int64_t frames = encoded.shape()[2];
    // An empty or reversed range runs no frames, but it still makes one decoder step and commits
    // the unchanged state.
    if (frameBegin < 0 || frameEnd > frames) {
        throw ASRError::processingFailed("Unified decode range [" + std::to_string(frameBegin) + ", " +
                                         std::to_string(frameEnd) + ") outside " + std::to_string(frames) +
                                         " encoder frames");
    }
    // Everything runs on local copies and is committed at the end, so a failure leaves the state alone.
    int32_t token = lastToken_;
    ml::MultiArray h = hState_;
    ml::MultiArray c = cState_;
    // pending holds the output after feeding token from state h and c. The committed h and c
    // exclude the last token, which lastToken_ keeps and the next call feeds again, so adjacent
    // ranges decode as one sequence.
    DecoderStep pending = runDecoder(token, h, c);
    std::vector<Emission> emissions;
    for (int64_t t = frameBegin; t < frameEnd; ++t) {
        const ml::MultiArray encoderStep = extractEncoderStep(encoded, t);
        // When the cap is reached, decoding moves to the next frame even without a blank; a cap of
        // zero or less emits nothing.
        for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider inputs{encoderStep, pending.output};
            const ml::FeatureProvider output = jointDecisionModel_->prediction(inputs.provider());
            const ml::MultiArray tokenId = output.multiArray("token_id");
            if (!tokenId || tokenId.count() < 1) {
                throw ASRError::processingFailed("Unified joint decision missing token_id");
            }
            const int32_t next = readTokenId(tokenId);
            if (next == blank_) break;
            // The probability output is optional; without it an emission carries 0.
            const ml::MultiArray probability = output.multiArray("token_prob");
            float prob = 0;
            if (probability && probability.count() >= 1)
                prob = static_cast<float>(probability.value(int64_t{0}));
            // frame is made global by adding the window offset.
            emissions.push_back({next, globalFrameOffset + t, prob});
            h = pending.hOut;
            c = pending.cOut;
            token = next;
            pending = runDecoder(token, h, c);
        }
    }
    // Commit point: nothing above changed the members, so a throw earlier leaves the decoder able
    // to decode the same frames again.
    lastToken_ = token;
    hState_ = h;
    cState_ = c;
    return emissions;
}

}  // namespace vocalith
