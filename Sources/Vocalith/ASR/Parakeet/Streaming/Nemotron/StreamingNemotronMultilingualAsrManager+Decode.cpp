#include <cmath>
#include <cstdlib>
#include <limits>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

constexpr int maxTokensPerFrame = 10;
constexpr double secondsPerEncoderFrame = 0.08;

ml::FeatureProvider predict(const std::shared_ptr<ml::Model>& model,
                            const std::optional<ml::PredictionOptions>& options, ml::FeatureProvider::Dictionary inputs) {
    return model->prediction(ml::FeatureProvider(std::move(inputs)), options.value_or(ml::PredictionOptions()));
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    return vocabularyBias_ && (decoderJoint_ || (decoder_ && joint_));
}

int32_t StreamingNemotronMultilingualAsrManager::selectToken(const ml::MultiArray& logits) const {
    // Scores are read in logical order through the array's own strides and element type (float16
    // logits included). NaN never wins; ties go to the lowest id.
    const int64_t count = logits.count();
    if (count < 1 || count > int64_t{std::numeric_limits<int32_t>::max()})
        throw ASRError::processingFailed("Joint returned " + std::to_string(count) + " logits");
    int64_t best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (int64_t v = 0; v < count; ++v) {
        const double score = logits.value(v);
        if (std::isnan(score)) continue;
        if (!any || score > bestScore) {
            best = v;
            bestScore = score;
            any = true;
        }
    }
    return static_cast<int32_t>(best);
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(int64_t token) const {
    if (!tokenizer_) return std::nullopt;
    const auto decoded = tokenizer_->decode({token});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int64_t token, int64_t frameInChunk) {
    if (vocabularyBias_) vocabularyBias_->observe(token);
    if (config_.langTagTokenIds.contains(token)) return;
    const double start = static_cast<double>(absoluteFrameBase_ + frameInChunk) * secondsPerEncoderFrame;
    accumulatedTokenTimings_.push_back(
        {tokenizer_ ? tokenizer_->rawToken(token).value_or("") : "", token, start, start + secondsPerEncoderFrame, 1.0f});
}

void StreamingNemotronMultilingualAsrManager::emitToken(int32_t token, int64_t frameInChunk, DecodeState& state,
                                                        const ml::MultiArray& h, const ml::MultiArray& c) {
    state.newTokens.push_back(token);
    accumulatedTokenIds_.push_back(token);
    appendTokenTiming(token, frameInChunk);
    state.token = token;
    state.h = h;
    state.c = c;
    if (config_.langTagTokenIds.contains(token) && !firstDetectedLanguage_) {
        if (const auto piece = tokenizerPiece(token))
            firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
    }
}

void StreamingNemotronMultilingualAsrManager::decodeFrames(const ml::MultiArray& encoded,
                                                           const ml::MultiArray& encoderProj, int64_t frames,
                                                           DecodeState& state) {
    const int32_t blank = static_cast<int32_t>(config_.blankIdx);
    for (int64_t t = 0; t < frames; ++t) {
        ml::MultiArray encoderStep = encoderStepBuf_;
        if (encoderStep && encoderStep.count() >= encoded.shape()[1]) {
            fillEncoderStep(encoderStep, encoded, t);
        } else {
            encoderStep = extractEncoderStep(encoded, t);
        }
        ml::MultiArray projStep;
        if (encoderProj && decoderJointNoEncProj_) {
            projStep = encoderProjStepBuf_;
            if (projStep && projStep.count() >= encoderProj.shape()[2]) {
                fillEncoderProjStep(projStep, encoderProj, t);
            } else {
                projStep = extractEncoderProjStep(encoderProj, t);
            }
        }
        const bool freshTokenArrays = std::getenv("VOCALITH_DISABLE_TOKEN_PREALLOC") != nullptr;

        for (int emitted = 0; emitted < maxTokensPerFrame; ++emitted) {
            ml::MultiArray tokenInput = freshTokenArrays ? ml::MultiArray() : tokenInputBuf_;
            if (!tokenInput) tokenInput = ml::MultiArray(ml::Shape{1, 1}, ml::DataType::int32);
            tokenInput.setValue(int64_t{0}, state.token);
            ml::MultiArray tokenLength = freshTokenArrays ? ml::MultiArray() : tokenLenBuf_;
            if (!tokenLength) {
                tokenLength = ml::MultiArray(ml::Shape{1}, ml::DataType::int32);
                tokenLength.setValue(int64_t{0}, 1);
            }
            ml::FeatureProvider::Dictionary common{
                {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}};

            int32_t token = blank;
            ml::MultiArray h;
            ml::MultiArray c;
            const auto require = [](const ml::FeatureProvider& output, std::initializer_list<const char*> names,
                                    const char* failure) {
                for (const char* name : names) {
                    if (!output.multiArray(name)) throw ASRError::processingFailed(failure);
                }
            };
            if (decoderJointNoEncProj_ && projStep) {
                auto inputs = common;
                inputs.emplace("encoder_proj", projStep);
                const auto out = predict(decoderJointNoEncProj_, decoderJointNoEncProjPredictionOptions_, inputs);
                require(out, {"logits", "h_out", "c_out"}, "B3+B1 fused decoder_joint_noencproj failed");
                token = selectToken(out.multiArray("logits"));
                h = out.multiArray("h_out");
                c = out.multiArray("c_out");
            } else if (decoderJointArgmax_ && !vocabularyBiasPrefersLogits()) {
                auto inputs = common;
                inputs.emplace("encoder", encoderStep);
                const auto out = predict(decoderJointArgmax_, decoderJointArgmaxPredictionOptions_, inputs);
                require(out, {"token_id", "h_out", "c_out"}, "Triple-fused decoder_joint_argmax failed");
                const auto chosen = out.multiArray("token_id");
                const double value = chosen.count() > 0 ? chosen.value(int64_t{0}) : std::nan("");
                // A model's answer is checked before it becomes an id.
                if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
                    value > std::numeric_limits<int32_t>::max())
                    throw ASRError::processingFailed("Triple-fused decoder_joint_argmax failed");
                token = static_cast<int32_t>(value);
                h = out.multiArray("h_out");
                c = out.multiArray("c_out");
            } else if (decoderJoint_) {
                auto inputs = common;
                inputs.emplace("encoder", encoderStep);
                const auto out = predict(decoderJoint_, decoderJointPredictionOptions_, inputs);
                require(out, {"logits", "h_out", "c_out"}, "Fused decoder_joint failed");
                token = selectToken(out.multiArray("logits"));
                h = out.multiArray("h_out");
                c = out.multiArray("c_out");
            } else if (decoder_ && joint_) {
                const auto decoded = predict(decoder_, decoderPredictionOptions_, common);
                require(decoded, {"decoder_out", "h_out", "c_out"}, "Decoder failed");
                const auto scored = predict(joint_, jointPredictionOptions_,
                                            {{"encoder", encoderStep},
                                             {"decoder", sliceDecoderOutput(decoded.multiArray("decoder_out"))}});
                require(scored, {"logits"}, "Joint failed");
                token = selectToken(scored.multiArray("logits"));
                h = decoded.multiArray("h_out");
                c = decoded.multiArray("c_out");
            } else {
                throw ASRError::processingFailed(
                    "No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
            }
            if (token == blank) break;
            emitToken(token, t, state, h, c);
        }
    }
}

}  // namespace vocalith
