/*
 * Turns encoder output into tokens by greedy transducer decoding, with optional custom-vocabulary
 * biasing. decodeFrames walks the frames and calls decodeStep up to ten times per frame until it
 * yields blank. decodeStep picks one of four model paths by what is loaded. emitToken records each
 * non-blank token in the decode state, the transcript, the timings and the detected language. When
 * the batched projection joint, the bare decoder and the joint are all present,
 * runSpeculativeBlankDecode scores several frames in one joint call and steps frame by frame only
 * after a non-blank.
 */
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/ASR/Shared/LogitsArgmax.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// The per-frame emission cap. The speculative path counts its first hit as one of these and drains
// at most nine more.
constexpr int maxTokensPerFrame = 10;
constexpr double secondsPerEncoderFrame = 0.08;
constexpr float defaultVocabularyBoost = 4.5f;
// The row width of the batch sent to the batched projection joint.
constexpr int64_t projectionWidth = 640;

// No options means default PredictionOptions.
ml::FeatureProvider predict(const std::shared_ptr<ml::Model>& model,
                            const std::optional<ml::PredictionOptions>& options, ml::FeatureProvider::Dictionary inputs) {
    return model->prediction(ml::FeatureProvider(std::move(inputs)), options.value_or(ml::PredictionOptions()));
}

// Throws processingFailed with the given message if any named output is missing.
void require(const ml::FeatureProvider& output, std::initializer_list<const char*> names, const char* failure) {
    for (const char* name : names) {
        if (!output.multiArray(name)) throw ASRError::processingFailed(failure);
    }
}

// Cached on first use. Logging is on for any non-empty value other than 0 or false, in any letter
// case.
bool biasLogEnabled() {
    static const bool enabled = [] {
        const char* raw = std::getenv("VOCALITH_BIAS_LOG");
        if (!raw || !*raw || std::string(raw) == "0") return false;
        std::string lowered(raw);
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lowered != "false";
    }();
    return enabled;
}

// Not cached: it is read on every decodeFrames call, so a change takes effect at the next call.
// Speculation is on unless the value reads 0, false or no, in any letter case.
bool smartSpeculativeEnabled() {
    const char* raw = std::getenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
    if (!raw) return true;
    std::string lowered(raw);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered != "0" && lowered != "false" && lowered != "no";
}

}  // namespace

// True when bias is active and a logits-producing path exists. decodeStep then skips the
// fused-argmax model, whose single token id cannot be biased.
bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    return vocabularyBias_ && (decoderJoint_ || (decoder_ && joint_));
}

int32_t StreamingNemotronMultilingualAsrManager::chooseToken(std::span<const float> scores) {
    const auto count = static_cast<int64_t>(scores.size());
    if (count < 1 || count > int64_t{std::numeric_limits<int32_t>::max()})
        throw ASRError::processingFailed("Joint returned " + std::to_string(count) + " logits");
    // Only a strictly larger score replaces the best, so ties go to the lowest id and NaN never wins. A
    // row with nothing above the lowest finite float (all NaN, all -inf) is blank: it ends the frame
    // instead of emitting token 0 again and again.
    const int64_t first = LogitsArgmax::argmax(scores);
    const bool found = scores[static_cast<std::size_t>(first)] > std::numeric_limits<float>::lowest();
    const int64_t best = found ? first : config_.blankIdx;
    const float bestScore =
        found ? scores[static_cast<std::size_t>(first)] : std::numeric_limits<float>::lowest();
    if (!vocabularyBias_) return static_cast<int32_t>(best);
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return static_cast<int32_t>(best);
    // Each in-range candidate competes with its score plus boost against the running top, which
    // starts at the unboosted best score, and must be strictly higher. Example: best id 7 at 3.0
    // and candidate 12 at -1.0 with boost 4.5 give 3.5, so 12 wins; at -2.0 the candidate reaches
    // only 2.5 and 7 stays. After a blank row, top starts at the lowest float.
    const auto score = [&](int64_t id) { return double(scores[static_cast<std::size_t>(id)]); };
    int64_t choice = best;
    double top = bestScore;
    for (const auto& candidate : candidates) {
        if (candidate.tokenId < 0 || candidate.tokenId >= count) continue;
        const double boosted = score(candidate.tokenId) + candidate.boost;
        if (boosted > top) {
            choice = candidate.tokenId;
            top = boosted;
        }
    }
    // The swap is written to stderr only when biasLogEnabled is on.
    if (choice != best && biasLogEnabled()) {
        const auto pieceOf = [&](int64_t id) -> std::string {
            if (id == best && id == config_.blankIdx) return "<blank>";
            if (!tokenizer_) return "?";
            return tokenizer_->rawToken(id).value_or("?");
        };
        // The blank may lie past a short logits row: its score is then the starting value.
        const double bestValue = best < count ? score(best) : bestScore;
        const std::string line = "bias-flip: '" + pieceOf(best) + "'(" +
                                 StringUtils::shortest(static_cast<float>(bestValue)) + ") -> '" + pieceOf(choice) +
                                 "'(" + StringUtils::shortest(static_cast<float>(score(choice))) + ")\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return static_cast<int32_t>(choice);
}

std::span<const float> StreamingNemotronMultilingualAsrManager::logitScores(const ml::MultiArray& logits,
                                                                            int64_t offset, int64_t count) {
    if (offset < 0 || count < 0 || count > logits.count() - offset)
        throw ASRError::processingFailed("Joint returned " + std::to_string(logits.count()) + " logits");
    const auto n = static_cast<std::size_t>(count);
    // Contiguous float32 logits are returned as a view into the array itself, with no copy.
    if (logits.isContiguous() && logits.dataType() == ml::DataType::float32)
        return {logits.data<float>() + offset, n};
    // Other layouts are copied into logitScratch_, which is reused, so a returned span stays valid
    // only until the next call.
    logitScratch_.resize(n);
    if (logits.isContiguous() && logits.dataType() == ml::DataType::float16) {
        const _Float16* values = logits.data<_Float16>() + offset;
        for (std::size_t v = 0; v < n; ++v) logitScratch_[v] = static_cast<float>(values[v]);
    } else {
        // Strided or of another element type: read in logical order, once, into one contiguous run.
        for (std::size_t v = 0; v < n; ++v)
            logitScratch_[v] = static_cast<float>(logits.value(offset + int64_t(v)));
    }
    return logitScratch_;
}

int32_t StreamingNemotronMultilingualAsrManager::selectToken(const ml::MultiArray& logits) {
    return chooseToken(logitScores(logits, 0, logits.count()));
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(int64_t token) const {
    if (!tokenizer_) return std::nullopt;
    // A language-tag token is shown as its language in angle brackets; a token that decodes to no
    // text yields nothing.
    const auto decoded = tokenizer_->decode({token});
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

void StreamingNemotronMultilingualAsrManager::appendTokenTiming(int64_t token, int64_t frameInChunk) {
    // The bias sees every token, language tags included, before tags are filtered out of the
    // timings.
    if (vocabularyBias_) vocabularyBias_->observe(token);
    if (config_.langTagTokenIds.contains(token)) return;
    // The start time is on the stream clock: (absoluteFrameBase_ + frameInChunk) × 80 ms. Example:
    // base 250 and frame 3 give 20.24 s to 20.32 s.
    const double start = static_cast<double>(absoluteFrameBase_ + frameInChunk) * secondsPerEncoderFrame;
    accumulatedTokenTimings_.push_back(
        {tokenizer_ ? tokenizer_->rawToken(token).value_or("") : "", token, start, start + secondsPerEncoderFrame, 1.0f});
}

void StreamingNemotronMultilingualAsrManager::emitToken(int32_t token, int64_t frameInChunk, DecodeState& state,
                                                        const ml::MultiArray& h, const ml::MultiArray& c) {
    state.newTokens.push_back(token);
    accumulatedTokenIds_.push_back(token);
    appendTokenTiming(token, frameInChunk);
    // The token and the LSTM state advance only on an emission. A blank leaves them as they are,
    // so the next step reuses the same prediction state.
    state.token = token;
    state.h = h;
    state.c = c;
    // Only the first language tag of the stream sets firstDetectedLanguage_.
    if (config_.langTagTokenIds.contains(token) && !firstDetectedLanguage_) {
        if (const auto piece = tokenizerPiece(token))
            firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
    }
}

int32_t StreamingNemotronMultilingualAsrManager::decodeStep(const ml::MultiArray& encoderStep,
                                                            const ml::MultiArray& projStep, DecodeState& state,
                                                            bool freshTokenArrays, bool drain, ml::MultiArray& h,
                                                            ml::MultiArray& c) {
    // The preallocated token buffers are used unless freshTokenArrays asks for new ones; a newly
    // made token_length is set to 1.
    ml::MultiArray tokenInput = freshTokenArrays ? ml::MultiArray() : tokenInputBuf_;
    if (!tokenInput) tokenInput = ml::MultiArray(ml::Shape{1, 1}, ml::DataType::int32);
    tokenInput.setValue(int64_t{0}, state.token);
    ml::MultiArray tokenLength = freshTokenArrays ? ml::MultiArray() : tokenLenBuf_;
    if (!tokenLength) {
        tokenLength = ml::MultiArray(ml::Shape{1}, ml::DataType::int32);
        tokenLength.setValue(int64_t{0}, 1);
    }
    // Paths are tried in a fixed order: the projection-fed fused model when a projection step
    // exists, then the fused argmax unless bias needs logits, then the fused decoder_joint, then
    // the separate decoder and joint. None of them changes state; the new h and c are passed out
    // for emitToken to adopt.
    ml::FeatureProvider::Dictionary common{
        {"token", tokenInput}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}};
    if (decoderJointNoEncProj_ && projStep) {
        auto inputs = common;
        inputs.emplace("encoder_proj", projStep);
        const auto out = predict(decoderJointNoEncProj_, decoderJointNoEncProjPredictionOptions_, inputs);
        require(out, {"logits", "h_out", "c_out"}, drain ? "Drain B3+B1 failed" : "B3+B1 fused decoder_joint_noencproj failed");
        h = out.multiArray("h_out");
        c = out.multiArray("c_out");
        return selectToken(out.multiArray("logits"));
    }
    if (decoderJointArgmax_ && !vocabularyBiasPrefersLogits()) {
        auto inputs = common;
        inputs.emplace("encoder", encoderStep);
        const auto out = predict(decoderJointArgmax_, decoderJointArgmaxPredictionOptions_, inputs);
        const char* failure = drain ? "Drain B2 failed" : "Triple-fused decoder_joint_argmax failed";
        require(out, {"token_id", "h_out", "c_out"}, failure);
        const auto chosen = out.multiArray("token_id");
        // An empty token_id output reads as NaN, so it fails the check below.
        const double value = chosen.count() > 0 ? chosen.value(int64_t{0}) : std::nan("");
        // A model's answer is checked before it becomes an id.
        if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
            value > std::numeric_limits<int32_t>::max())
            throw ASRError::processingFailed(failure);
        h = out.multiArray("h_out");
        c = out.multiArray("c_out");
        return static_cast<int32_t>(value);
    }
    if (decoderJoint_) {
        auto inputs = common;
        inputs.emplace("encoder", encoderStep);
        const auto out = predict(decoderJoint_, decoderJointPredictionOptions_, inputs);
        require(out, {"logits", "h_out", "c_out"}, drain ? "Drain B1 failed" : "Fused decoder_joint failed");
        h = out.multiArray("h_out");
        c = out.multiArray("c_out");
        return selectToken(out.multiArray("logits"));
    }
    if (decoder_ && joint_) {
        // Only this path drops the stored prediction options when draining; the fused paths use
        // their options either way.
        const auto decoded = predict(decoder_, drain ? std::nullopt : decoderPredictionOptions_, common);
        require(decoded, {"decoder_out", "h_out", "c_out"}, drain ? "Drain decoder failed" : "Decoder failed");
        const auto scored = predict(joint_, drain ? std::nullopt : jointPredictionOptions_,
                                    {{"encoder", encoderStep}, {"decoder", sliceDecoderOutput(decoded.multiArray("decoder_out"))}});
        require(scored, {"logits"}, drain ? "Drain joint failed" : "Joint failed");
        h = decoded.multiArray("h_out");
        c = decoded.multiArray("c_out");
        return selectToken(scored.multiArray("logits"));
    }
    throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
}

std::pair<ml::MultiArray, ml::MultiArray> StreamingNemotronMultilingualAsrManager::frameSteps(
    const ml::MultiArray& encoded, const ml::MultiArray& encoderProj, int64_t t) const {
    // The reusable buffers when they are wide enough, else arrays of this frame's own.
    ml::MultiArray encoderStep = encoderStepBuf_;
    // The reused buffer serves only when it has at least as many elements as the encoder has
    // channels.
    if (encoderStep && encoderStep.count() >= encoded.shape()[1]) {
        fillEncoderStep(encoderStep, encoded, t);
    } else {
        encoderStep = extractEncoderStep(encoded, t);
    }
    ml::MultiArray projStep;
    // A projection step is made only for the projection-fed fused model; without one, decodeStep
    // falls through to the other paths.
    if (encoderProj && decoderJointNoEncProj_) {
        projStep = encoderProjStepBuf_;
        if (projStep && projStep.count() >= encoderProj.shape()[2]) {
            fillEncoderProjStep(projStep, encoderProj, t);
        } else {
            projStep = extractEncoderProjStep(encoderProj, t);
        }
    }
    return {encoderStep, projStep};
}

void StreamingNemotronMultilingualAsrManager::decodeFrames(const ml::MultiArray& encoded,
                                                           const ml::MultiArray& encoderProj, int64_t frames,
                                                           DecodeState& state) {
    // The speculative path needs the batched projection joint, the bare decoder and joint, and a
    // projection; otherwise each frame is decoded step by step.
    if (smartSpeculativeEnabled() && jointNoEncProjBatched_ && decoder_ && joint_ && encoderProj) {
        runSpeculativeBlankDecode(encoded, encoderProj, frames, state);
        return;
    }
    const int32_t blank = static_cast<int32_t>(config_.blankIdx);
    for (int64_t t = 0; t < frames; ++t) {
        const auto [encoderStep, projStep] = frameSteps(encoded, encoderProj, t);
        // Read once per frame; when set, each step builds new token arrays instead of using the
        // preallocated buffers.
        const bool freshTokenArrays = std::getenv("VOCALITH_DISABLE_TOKEN_PREALLOC") != nullptr;
        for (int emitted = 0; emitted < maxTokensPerFrame; ++emitted) {
            ml::MultiArray h;
            ml::MultiArray c;
            const int32_t token = decodeStep(encoderStep, projStep, state, freshTokenArrays, /*drain=*/false, h, c);
            if (token == blank) break;
            emitToken(token, t, state, h, c);
        }
    }
}

void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecode(const ml::MultiArray& encoded,
                                                                        const ml::MultiArray& encoderProj,
                                                                        int64_t frames, DecodeState& state) {
    // Frames are scored in windows of k; the batch array is reallocated only when k changes.
    const int64_t k = std::max<int64_t>(1, jointNoEncProjBatchedK_);
    if (!encProjBatchReusable_ || encProjBatchReusable_.shape()[1] != k)
        encProjBatchReusable_ = ml::MultiArray(ml::Shape{1, k, projectionWidth}, ml::DataType::float32);
    // The batch rows hold 640 values per frame: a projection of another width cannot be scored here.
    if (encoderProj.shape()[2] != projectionWidth)
        throw ASRError::processingFailed("Speculative decode needs 640-wide encoder_proj frames, got " +
                                         ml::describeShape(encoderProj.shape()));
    // The width check runs before this point, so it throws even when there are no frames.
    if (frames < 1) return;
    const int32_t blank = static_cast<int32_t>(config_.blankIdx);
    float* batch = encProjBatchReusable_.data<float>();
    int64_t t = 0;
    while (t < frames) {
        const int64_t window = std::min(frames - t, k);
        ml::MultiArray tokenInput = tokenInputBuf_ ? tokenInputBuf_ : ml::MultiArray(ml::Shape{1, 1}, ml::DataType::int32);
        tokenInput.setValue(int64_t{0}, state.token);
        ml::MultiArray tokenLength = tokenLenBuf_;
        if (!tokenLength) {
            tokenLength = ml::MultiArray(ml::Shape{1}, ml::DataType::int32);
            tokenLength.setValue(int64_t{0}, 1);
        }
        // One decoder run serves the whole window. Its output depends only on the last token and
        // on h and c, and these change only on an emission.
        const auto decoded = predict(decoder_, decoderPredictionOptions_,
                                     {{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}});
        require(decoded, {"decoder_out", "h_out", "c_out"}, "Speculative decoder failed");
        const ml::MultiArray decoderStep = sliceDecoderOutput(decoded.multiArray("decoder_out"));
        // Rows past the window are zero-filled, and their logits are never read. Example: k 4 and
        // 10 frames give windows 0–3, 4–7 and 8–9, the last with two zero rows.
        for (int64_t row = 0; row < k; ++row) {
            for (int64_t j = 0; j < projectionWidth; ++j) {
                batch[row * projectionWidth + j] =
                    row < window ? static_cast<float>(encoderProj.value(std::array<int64_t, 3>{0, t + row, j})) : 0.0f;
            }
        }
        const auto scored = predict(jointNoEncProjBatched_, jointNoEncProjBatchedPredictionOptions_,
                                    {{"encoder_proj", encProjBatchReusable_}, {"decoder", decoderStep}});
        require(scored, {"logits"}, "Speculative joint_noencproj_batched failed");
        const auto logits = scored.multiArray("logits");
        if (logits.shape().size() != 4 || logits.shape()[1] < window)
            throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        const int64_t vocabulary = logits.shape()[3];
        ++specWindowsTotal_;
        int64_t hit = -1;
        int32_t token = blank;
        const int64_t rowStride = logits.shape()[2] * vocabulary;  // logical elements per row of [1, K, 1, V]
        // The hit is the first row whose chosen token is not blank; later rows are not examined,
        // because the hit changes the decoder state they were scored with.
        for (int64_t row = 0; row < window; ++row) {
            token = chooseToken(logitScores(logits, row * rowStride, vocabulary));
            if (token != blank) {
                hit = row;
                break;
            }
        }
        // A window in which every frame is blank is skipped whole.
        if (hit < 0) {
            ++specWindowsAllBlank_;
            t += window;
            continue;
        }
        ++specWindowsHitNonBlank_;
        const int64_t frame = t + hit;
        // The hit is emitted with this window's decoder h and c, the state that produced its
        // score.
        emitToken(token, frame, state, decoded.multiArray("h_out"), decoded.multiArray("c_out"));

        const auto [encoderStep, projStep] = frameSteps(encoded, encoderProj, frame);
        // The hit frame is then drained step by step, at most nine more tokens, which keeps the
        // per-frame total at ten.
        for (int drained = 0; drained < maxTokensPerFrame - 1; ++drained) {
            ml::MultiArray h;
            ml::MultiArray c;
            const int32_t next = decodeStep(encoderStep, projStep, state, /*freshTokenArrays=*/false, /*drain=*/true, h, c);
            if (next == blank) break;
            emitToken(next, frame, state, h, c);
        }
        // Decoding resumes at the frame after the hit. Example: a hit at row 1 of the window
        // starting at 0 resumes at frame 2.
        t = frame + 1;
    }
}

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
    // The terms are replaced and the bias is rebuilt under mutex_.
    std::lock_guard lock(mutex_);
    vocabularyTerms_ = std::move(terms);
    rebuildVocabularyBias();
}

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasActive() const {
    std::lock_guard lock(mutex_);
    return vocabularyBias_ != nullptr;
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
    // No terms or no tokenizer means no bias.
    if (vocabularyTerms_.empty() || !tokenizer_) {
        vocabularyBias_.reset();
        return;
    }
    const auto tokenizer = tokenizer_;
    // With only the fused-argmax model there is no logits row to bias, so decoder_joint is loaded
    // from the model folder; if that fails, bias stays off.
    if (!decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && !(decoder_ && joint_)) {
        loadLogitsStepDecoderForVocabulary();
        if (!decoderJoint_) {
            vocabularyBias_.reset();
            logger_.error("Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
                          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the "
                          "decoder_joint_noencproj or decoder_joint asset to enable it.");
            return;
        }
    }
    // Counts terms weighing over 6, NaN excluded, only to warn about them; the terms themselves go
    // to make unchanged.
    const auto heavy = std::count_if(vocabularyTerms_.begin(), vocabularyTerms_.end(), [](const CustomVocabularyTerm& term) {
        return term.weight && !std::isnan(*term.weight) && *term.weight > 6.0f;
    });
    if (heavy > 0) {
        logger_.warning("Custom vocabulary: " + std::to_string(heavy) +
                        " term(s) with weight > 6.0 use the 4.5 default instead (a weight that large is a CTC "
                        "rescoring value, not a per-token logit bonus)");
    }
    // Maps each id below vocabSize to its raw piece, skipping ids the tokenizer has no piece for;
    // make matches the terms against this map.
    std::unordered_map<int64_t, std::string> pieces;
    for (int64_t id = 0; id < config_.vocabSize; ++id) {
        if (auto piece = tokenizer->rawToken(id)) pieces.emplace(id, std::move(*piece));
    }
    vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, defaultVocabularyBoost);
    if (!vocabularyBias_) {
        logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
    } else if (!decoderJointNoEncProj_ && decoderJointArgmax_) {
        logger_.info("Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
                     "(decoder_joint_argmax) asset so emissions can be biased");
    }
}

void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
    // Does nothing when decoder_joint is already loaded or no model folder is known; either bundle
    // form is accepted.
    if (decoderJoint_ || !modelDirectory_) return;
    const fs::path folder = *modelDirectory_;
    std::error_code ignored;
    if (!fs::exists(folder / "decoder_joint.mlmodelc", ignored) && !fs::exists(folder / "decoder_joint.mlpackage", ignored))
        return;
    try {
        const auto path = locateModelBundle(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage");
        decoderJoint_ = ml::Model::load(path, mlConfiguration_);
        decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
        logger_.info("Loaded decoder_joint for custom vocabulary — the fused-argmax (B2) path exposes no logits, so "
                     "biased decoding uses B1");
    } catch (...) {
        logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " +
                        describeError(std::current_exception()));
    }
}

}  // namespace vocalith
