/*
 * Greedy transducer decoding for a streaming encoder chunk, one encoder column per frame and at
 * most maxSymbolsPerStep predictions per frame. Each step predicts a token from the last emitted
 * token and the h and c state, either through the decoder and joint models or through the single
 * fused model when one was given. A blank moves on to the next frame, and the end-of-utterance
 * token ends the call. Only emitted tokens advance lastToken_, hState_ and cState_, which carry
 * into the next call; decodeWithEOU saves the three first and puts them back when decoding throws.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EOU/RnntDecoderError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Shape that both state outputs must match exactly, [layers, 1, hiddenSize], i.e. [1, 1, 640].
const ml::Shape stateShape{RnntDecoder::layers, 1, RnntDecoder::hiddenSize};

ml::MultiArray requireArray(const ml::FeatureProvider& output, const char* name) {
    const ml::MultiArray array = output.multiArray(name);
    if (!array) throw RnntDecoderError::missingOutput(name);
    return array;
}

// Element [0, i, frame] of a [1, C, T] array as a new float [1, C, 1] array.
ml::MultiArray column(const ml::MultiArray& source, int64_t frame) {
    const int64_t channels = source.shape()[1];
    ml::MultiArray step({1, channels, 1}, ml::DataType::float32);
    float* destination = step.data<float>();
    for (int64_t i = 0; i < channels; ++i) {
        // Each channel is read by its full [0, i, frame] index and converted to float.
        const std::array<int64_t, 3> index{0, i, frame};
        destination[i] = static_cast<float>(source.value(index));
    }
    return step;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const ml::Model> decoderModel,
                         std::shared_ptr<const ml::Model> jointModel,
                         std::shared_ptr<const ml::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)) {
    // Starts from zero state with blank as the previous token, the same as after resetState.
    resetState();
}

void RnntDecoder::resetState() {
    hState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32);
    // Blank serves as the first target, so the first prediction is not conditioned on any real
    // token.
    lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const ml::MultiArray& encoderOutput,
                                                     int64_t /*timeOffset*/, int64_t skipFrames,
                                                     std::optional<int64_t> validOutLen) {
    // The state is only ever replaced at an emission, never written in place, so putting these
    // three back undoes a call that fails partway.
    const ml::MultiArray h = hState_;
    const ml::MultiArray c = cState_;
    const int32_t token = lastToken_;
    try {
        return decodeFrames(encoderOutput, skipFrames, validOutLen);
    } catch (...) {
        hState_ = h;
        cState_ = c;
        lastToken_ = token;
        throw;
    }
}

RnntDecoder::DecodeResult RnntDecoder::decodeFrames(const ml::MultiArray& encoderOutput, int64_t skipFrames,
                                                    std::optional<int64_t> validOutLen) {
    // Only batch 0 is read; the encoder output must be rank 3 with at least one batch row.
    if (!encoderOutput || encoderOutput.shape().size() != 3 || encoderOutput.shape()[0] < 1) {
        throw ASRError::processingFailed("Encoder output must be shaped [1, hidden, frames]");
    }
    const int64_t frames = encoderOutput.shape()[2];
    // validOutLen only shortens the range and never extends it: T=40 with validOutLen=32 decodes
    // frames up to 31, and a negative skipFrames starts at frame 0.
    const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
    DecodeResult result;
    for (int64_t t = std::max<int64_t>(0, skipFrames); t < end; ++t) {
        const ml::MultiArray encoderStep = column(encoderOutput, t);
        // After two emissions the frame advances even without a blank, which bounds the
        // predictions per frame.
        for (int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            Step step = fusedModel_ ? fusedStep(encoderStep) : referenceStep(encoderStep);
            // End-of-utterance returns at once with the tokens emitted so far, and the state from
            // that step is not adopted.
            if (step.token == eouId) {
                result.eouDetected = true;
                return result;
            }
            // A blank leaves lastToken_ and the state unchanged, so the next frame predicts from
            // the same context.
            if (step.token == blankId) break;
            result.tokenIds.push_back(step.token);
            result.tokenFrames.push_back(t);
            // Updated on each emission, so a second symbol at the same frame is predicted from the
            // first one.
            lastToken_ = step.token;
            hState_ = std::move(step.h);
            cState_ = std::move(step.c);
        }
    }
    return result;
}

// The prediction network's token input: an int32 [1, 1] array holding lastToken_.
ml::MultiArray RnntDecoder::targets() const {
    ml::MultiArray array({1, 1}, ml::DataType::int32);
    *array.data<int32_t>() = lastToken_;
    return array;
}

RnntDecoder::Step RnntDecoder::referenceStep(const ml::MultiArray& encoderStep) const {
    ml::MultiArray length({1}, ml::DataType::int32);
    *length.data<int32_t>() = 1;
    const ml::FeatureProvider decoderOutput = decoderModel_->prediction(
        {{"targets", targets()}, {"target_length", length}, {"h_in", hState_}, {"c_in", cState_}});
    ml::MultiArray decoded = requireArray(decoderOutput, "decoder");
    if (decoded.shape().size() != 3 || decoded.shape()[0] < 1)
        throw RnntDecoderError::missingOutput("decoder");
    // When the decoder returns several time steps, only the last column is kept, giving the [1, C,
    // 1] step the joint model reads.
    if (decoded.shape()[2] >= 2) decoded = column(decoded, decoded.shape()[2] - 1);
    const ml::FeatureProvider jointOutput =
        jointModel_->prediction({{"encoder_step", encoderStep}, {"decoder_step", decoded}});
    Step step;
    // The token comes from the joint model, and the next state from the decoder's outputs.
    step.token = readToken(jointOutput);
    step.h = readState(decoderOutput, "h_out");
    step.c = readState(decoderOutput, "c_out");
    return step;
}

RnntDecoder::Step RnntDecoder::fusedStep(const ml::MultiArray& encoderStep) const {
    // One prediction gives the token together with the next state.
    const ml::FeatureProvider output = fusedModel_->prediction(
        {{"targets", targets()}, {"h_in", hState_}, {"c_in", cState_}, {"encoder_step", encoderStep}});
    Step step;
    step.token = readToken(output);
    step.h = readState(output, "h_out");
    step.c = readState(output, "c_out");
    return step;
}

int32_t RnntDecoder::readToken(const ml::FeatureProvider& output) {
    const ml::MultiArray array = requireArray(output, "token_id");
    if (array.count() < 1) throw RnntDecoderError::missingOutput("token_id");
    // Only element 0 is read; it is checked before the narrowing cast, so a bad value cannot
    // become an arbitrary id.
    const double value = array.value(int64_t{0});
    // A token outside int32 (or not a number) cannot be an id of this vocabulary.
    if (!std::isfinite(value) || value < INT32_MIN || value > INT32_MAX) {
        throw ASRError::processingFailed("Joint produced an invalid token id");
    }
    return static_cast<int32_t>(value);
}

ml::MultiArray RnntDecoder::readState(const ml::FeatureProvider& output, const char* name) const {
    const ml::MultiArray array = requireArray(output, name);
    // The state is fed back as the next step's input, so it has to keep the state's shape.
    if (array.shape() != stateShape) throw RnntDecoderError::missingOutput(name);
    return array;
}

}  // namespace vocalith
