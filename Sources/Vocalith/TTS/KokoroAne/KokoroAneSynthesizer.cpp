/*
 * Runs one chunk of token ids in one voice through seven stage models in a fixed order: albert,
 * postAlbert, alignment, prosody, noise, vocoder, tail. Each stage's named outputs are rebuilt as
 * the half or single precision arrays a later stage takes and fed forward. Each model is fetched
 * from the caller's store just before its use, through one shared holder, and cancellation is
 * checked between stages. Every prediction's wall time goes into the result's timings.
 * predictedDurations turns the postAlbert duration output into whole frame counts, which feed both
 * the alignment input and the result's frame total.
 */
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsArrays.hpp"

namespace vocalith {

using platform::ml::FeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;
using platform::ml::Shape;
using Stage = KokoroAneStage::Kind;

namespace {

// Both style vectors must hold exactly this many values, and the arrays built from them are shaped
// [1, 128].
constexpr int styleLength = 128;

// The holder is reassigned on every call, so it keeps only the latest fetched model alive; each
// stage here uses its model before the next fetch. An empty store or a null model throws
// modelNotLoaded with the stage's bundle name.
const Model& modelOf(const KokoroAneSynthesizer::StageModels& store, KokoroAneStage stage,
                     std::shared_ptr<const Model>& holder) {
    holder = store ? store(stage) : nullptr;
    if (!holder) throw KokoroAneError::modelNotLoaded(stage.bundleName());
    return *holder;
}

// Only the model call is timed, not building the provider, and the time is written only on
// success, so a failed stage leaves its slot unchanged. Cancellation is rethrown as a plain
// CancellationError, any other std::exception becomes predictionFailed naming the stage, and
// exceptions of other types pass through.
FeatureProvider predict(KokoroAneStage stage, const Model& model, FeatureProvider::Dictionary inputs, double& timing) {
    const FeatureProvider provider(std::move(inputs));
    const auto start = std::chrono::steady_clock::now();
    FeatureProvider outputs;
    try {
        outputs = model.prediction(provider);
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (const std::exception& error) {
        throw KokoroAneError::predictionFailed(stage.rawValue(), error);
    }
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

MultiArray outputArray(const FeatureProvider& outputs, const std::string& key, KokoroAneStage stage) {
    MultiArray array = outputs.multiArray(key);
    // A missing output throws unexpectedOutputShape with the key and "nil" as what was found.
    if (!array) throw KokoroAneError::unexpectedOutputShape(stage.rawValue(), "MLMultiArray for '" + key + "'", "nil");
    return array;
}

// Rebuilds the named output as a float16 array of the same shape, the type the later stages here
// take for intermediates.
MultiArray rebuild16(const FeatureProvider& outputs, const std::string& key, KokoroAneStage stage) {
    const MultiArray array = outputArray(outputs, key, stage);
    return TtsArrays::float16Array(array.shape(), array);
}

// The float32 counterpart; used only for the vocoder's x_pre, which the tail takes as float32.
MultiArray rebuild32(const FeatureProvider& outputs, const std::string& key, KokoroAneStage stage) {
    const MultiArray array = outputArray(outputs, key, stage);
    return TtsArrays::float32Array(array.shape(), array);
}

}  // namespace

std::vector<int32_t> KokoroAneSynthesizer::predictedDurations(std::span<const float> durations) {
    // Any non-finite value rejects the whole output before anything is rounded.
    if (!std::all_of(durations.begin(), durations.end(), [](float v) { return std::isfinite(v); })) {
        throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    }
    constexpr int32_t cap = KokoroAneConstants::maxAcousticFrames;
    std::vector<int32_t> frames;
    frames.reserve(durations.size());
    // The sum is int64 so that many tokens, each clamped to the cap, cannot overflow before the
    // check.
    int64_t total = 0;
    for (const float value : durations) {
        // Clamped while still a float: a huge finite value must not reach the integer conversion.
        const float rounded = std::round(value);
        // std::round goes half away from zero, then values at or below 1 become 1 and values above
        // the cap become the cap: durations [0.3, 2.5, 7.6] round to 0, 3, 8 and give frames 1, 3,
        // 8.
        const int32_t count = rounded <= 1.0f ? 1 : rounded > static_cast<float>(cap) ? cap : static_cast<int32_t>(rounded);
        frames.push_back(count);
        total += count;
    }
    // The cap applies again to the sum: every token can be within it while the chunk as a whole is
    // not.
    if (total > cap) throw KokoroAneError::acousticFramesExceedCap(total, cap);
    return frames;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const StageModels& store, std::stop_token stop) {
    // All input checks run before any model is fetched or run.
    if (styleS.size() != styleLength) {
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    }
    if (styleTimbre.size() != styleLength) {
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " + std::to_string(styleTimbre.size()));
    }
    // A chunk whose phonemes all fell outside the vocabulary would run every model on empty tensors.
    if (inputIds.empty()) throw KokoroAneError::inputProcessingFailed("no phoneme of the chunk is in the vocabulary");
    // The first cancellation check comes before any array is built.
    checkCancellation(stop);

    const auto tokens = static_cast<int64_t>(inputIds.size());
    const MultiArray ids = TtsArrays::int32Array({1, tokens}, inputIds);
    // The mask is all ones: the chunk is not padded, so every token is attended.
    const MultiArray mask = TtsArrays::int32Array({1, tokens}, std::vector<int32_t>(inputIds.size(), 1));
    const MultiArray styleS16 = TtsArrays::float16Array({1, styleLength}, styleS);
    // The timbre is built twice because the noise stage takes it as float32 and the vocoder as
    // float16.
    const MultiArray timbre32 = TtsArrays::float32Array({1, styleLength}, styleTimbre);
    const MultiArray timbre16 = TtsArrays::float16Array({1, styleLength}, styleTimbre);
    const MultiArray speed16 = TtsArrays::float16Array({1}, std::span<const float>(&speed, 1));
    KokoroAneSynthesisResult result;
    KokoroAneStageTimings& timings = result.timings;
    // One holder serves the whole run; each modelOf call replaces its content.
    std::shared_ptr<const Model> holder;

    const KokoroAneStage albert = Stage::albert;
    const FeatureProvider albertOut =
        predict(albert, modelOf(store, albert, holder), {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
    const MultiArray bertDur = rebuild16(albertOut, "bert_dur", albert);
    checkCancellation(stop);

    const KokoroAneStage postAlbert = Stage::postAlbert;
    const FeatureProvider postOut = predict(postAlbert, modelOf(store, postAlbert, holder),
                                            {{"bert_dur", bertDur},
                                             {"input_ids", ids},
                                             {"style_s", styleS16},
                                             {"speed", speed16},
                                             {"attention_mask", mask}},
                                            timings.postAlbert);
    const std::vector<float> durationValues = TtsArrays::readFloats(outputArray(postOut, "duration", postAlbert));
    // Frame counts per token: they become the alignment's pred_dur, and their sum becomes
    // acousticFrames.
    const std::vector<int32_t> durations = predictedDurations(durationValues);
    // No duration means no frames: the later stages would run on empty tensors.
    if (durations.empty()) throw KokoroAneError::unexpectedOutputShape("postAlbert", "durations for 'duration'", "none");
    const MultiArray predDur = TtsArrays::int32Array({1, static_cast<int64_t>(durations.size())}, durations);
    const MultiArray d = rebuild16(postOut, "d", postAlbert);
    const MultiArray tEn = rebuild16(postOut, "t_en", postAlbert);
    checkCancellation(stop);

    const KokoroAneStage alignment = Stage::alignment;
    const FeatureProvider alignmentOut = predict(alignment, modelOf(store, alignment, holder),
                                                 {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    const MultiArray en = rebuild16(alignmentOut, "en", alignment);
    const MultiArray asr = rebuild16(alignmentOut, "asr", alignment);
    checkCancellation(stop);

    const KokoroAneStage prosody = Stage::prosody;
    const FeatureProvider prosodyOut =
        predict(prosody, modelOf(store, prosody, holder), {{"en", en}, {"style_s", styleS16}}, timings.prosody);
    // F0 and N are read as returned; F0 is rebuilt as float32 for noise, then both as float16 for
    // the vocoder.
    const MultiArray f0 = outputArray(prosodyOut, "F0", prosody);
    const MultiArray energy = outputArray(prosodyOut, "N", prosody);
    checkCancellation(stop);
    const MultiArray f0Curve32 = TtsArrays::float32Array(f0.shape(), f0);

    const KokoroAneStage noise = Stage::noise;
    // For noise and vocoder the model is fetched first and cancellation is checked after the
    // fetch, right before the prediction.
    const Model& noiseModel = modelOf(store, noise, holder);
    checkCancellation(stop);
    const FeatureProvider noiseOut =
        predict(noise, noiseModel, {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);
    const MultiArray f0Curve16 = TtsArrays::float16Array(f0.shape(), f0);
    const MultiArray energy16 = TtsArrays::float16Array(energy.shape(), energy);
    const MultiArray source0 = rebuild16(noiseOut, "x_source_0", noise);
    const MultiArray source1 = rebuild16(noiseOut, "x_source_1", noise);

    const KokoroAneStage vocoder = Stage::vocoder;
    const Model& vocoderModel = modelOf(store, vocoder, holder);
    checkCancellation(stop);
    const FeatureProvider vocoderOut = predict(vocoder, vocoderModel,
                                               {{"asr", asr},
                                                {"F0_curve", f0Curve16},
                                                {"N_pred", energy16},
                                                {"x_source_0", source0},
                                                {"x_source_1", source1},
                                                {"style_timbre", timbre16}},
                                               timings.vocoder);
    // The vocoder's x_pre is handed to the tail as float32.
    const MultiArray preTail = rebuild32(vocoderOut, "x_pre", vocoder);

    const KokoroAneStage tail = Stage::tail;
    const FeatureProvider tailOut = predict(tail, modelOf(store, tail, holder), {{"x_pre", preTail}}, timings.tail);

    result.samples = TtsArrays::readFloats(outputArray(tailOut, "audio", tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = tokens;
    // acousticFrames is the sum of the clamped counts, so it never exceeds the cap that
    // predictedDurations checked.
    for (const int32_t count : durations) result.acousticFrames += count;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = durations;
    // This chain has no fast-vocoder route, so the flag is always false here.
    result.usedFastVocoder = false;
    return result;
}

}  // namespace vocalith
