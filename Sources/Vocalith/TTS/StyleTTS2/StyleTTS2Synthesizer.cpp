/*
 * Runs one utterance through the StyleTTS2 chain in a fixed order. Token ids feed the text encoder
 * and BERT, a reference mel feeds the style encoder, and a seeded sampler produces a style that is
 * blended with the reference. Predicted durations build an alignment that stretches token features
 * to frames. Those frames go to the F0/energy/harmonic model and then the two decoder stages.
 * Models come from the shared store; BERT and the sampler are picked by token count. Each stage
 * checks its output sizes and reports failures with the stage name.
 */
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include <algorithm>
#include <string>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

namespace vocalith {

namespace ml = platform::ml;
using MA = StyleTTS2MultiArray;
using C = StyleTTS2Constants;

namespace {

constexpr int64_t decoderChannels = 512;
// The alignment grows with tokens x frames and the decoder input with 1024 x frames, so a duration
// predictor that claims huge durations would ask for gigabytes. 256 tokens of speech need a small
// fraction of this.
constexpr int64_t maxTotalFrames = 32768;

// Any model exception is rethrown as inferenceFailed tagged with the stage, so callers see which
// step broke.
ml::FeatureProvider predict(const ml::Model& model, ml::FeatureProvider::Dictionary inputs, const std::string& stage) {
    try {
        return model.prediction(ml::FeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, error.what());
    }
}

// Sorting the names alphabetically makes output indexes independent of the order in the model
// description.
std::vector<std::string> orderedOutputs(const ml::ModelDescription& description) {
    std::vector<std::string> names;
    for (const auto& output : description.outputs) names.push_back(output.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Only the first described output is read. A model with no outputs, or a missing value, raises
// inferenceFailed.
ml::MultiArray firstOutput(const ml::Model& model, const ml::FeatureProvider& out, const std::string& stage) {
    const auto& outputs = model.description().outputs;
    const ml::MultiArray array = outputs.empty() ? ml::MultiArray() : out.multiArray(outputs.front().name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

// The index of each array follows the sorted names, so outputs[0] is the alphabetically first
// output.
std::vector<ml::MultiArray> sortedOutputs(const ml::Model& model, const ml::FeatureProvider& out,
                                          const std::string& stage, size_t expected) {
    const auto names = orderedOutputs(model.description());
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    std::vector<ml::MultiArray> arrays;
    for (const auto& name : names) {
        ml::MultiArray array = out.multiArray(name);
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(array));
    }
    return arrays;
}

// The channel count of an output that must hold whole rows of `per` values.
int64_t channelsOf(const std::vector<float>& values, int64_t per, const std::string& stage, const std::string& layout) {
    // Rejects an empty output or a count that is not a whole multiple: 1536 values per 3 columns
    // gives 512 channels, but 1537 throws.
    const int64_t count = static_cast<int64_t>(values.size());
    if (per <= 0 || count == 0 || count % per != 0)
        throw StyleTTS2Error::invalidTensorShape(stage, layout, std::to_string(count) + " values");
    return count / per;
}

void styleTTS2SynthesizerRequireCount(const std::vector<float>& values, int64_t count, const std::string& stage) {
    if (static_cast<int64_t>(values.size()) != count)
        throw StyleTTS2Error::invalidTensorShape(stage, std::to_string(count) + " values",
                                                 std::to_string(values.size()) + " values");
}

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_("StyleTTS2Synthesizer"), store_(std::move(store)) {}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, uint64_t noiseSeed) const {
    const int64_t n = static_cast<int64_t>(tokenIds.size());
    // Direct callers are held to what the manager guarantees: ids to speak and a whole reference mel.
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("text_encoder", "at least 1 token id", "0");
    // The mel must hold exactly melNMels values per frame. With 80 mels, 100 frames need 8000
    // values.
    if (referenceMelFrames < 1 ||
        static_cast<int64_t>(referenceMel.size()) != int64_t{C::melNMels} * referenceMelFrames)
        throw StyleTTS2Error::invalidTensorShape(
            "ref_encoder", "[1, 1, 80, frames] with frames >= 1",
            std::to_string(referenceMel.size()) + " values for " + std::to_string(referenceMelFrames) + " frames");
    // Short inputs use the default token axis; longer ones round up to the smallest bucket, which
    // throws past the largest bucket.
    const int64_t t = n <= C::defaultBertTokens ? C::defaultBertTokens : StyleTTS2ModelStore::resolveBucket(n);

    // Text encoder.
    std::vector<float> text;
    {
        const auto model = store_->textEncoder();
        const auto out = predict(*model,
                                 {{"tokens", MA::makeInt32(tokenIds, {1, n})},
                                  {"input_lengths", MA::makeInt32({static_cast<int32_t>(n)}, {1})},
                                  {"text_mask", MA::makeFloat32(std::vector<float>(static_cast<size_t>(n), 0.0f), {1, n})}},
                                 "text_encoder");
        text = MA::extractFloats(firstOutput(*model, out, "text_encoder"));
    }
    // The text encoder's channel count is inferred from its value count divided by n.
    const int64_t ct = channelsOf(text, n, "text_encoder", "[1, C, " + std::to_string(n) + "]");

    // BERT, padded to the token axis of its model.
    std::vector<float> bertDur, dEn;
    int64_t cb = 0, cd = 0;
    {
        const auto model = store_->bertModel(n);
        std::vector<int32_t> padded(tokenIds);
        // Ids are zero-padded up to t, and the mask marks only the first n positions as real.
        padded.resize(static_cast<size_t>(t), 0);
        std::vector<int32_t> mask(static_cast<size_t>(t), 0);
        std::fill(mask.begin(), mask.begin() + n, 1);
        const auto out = predict(*model, {{"tokens", MA::makeInt32(padded, {1, t})},
                                          {"attention_mask", MA::makeInt32(mask, {1, t})}},
                                 "bert");
        // Sorted index 0 is taken as the duration embedding and index 1 as d_en. That mapping
        // rests on the alphabetical order of the output names.
        const auto outputs = sortedOutputs(*model, out, "bert", 2);
        bertDur = MA::extractFloats(outputs[0]);
        cb = channelsOf(bertDur, t, "bert", "[1, " + std::to_string(t) + ", C]");
        const ml::Shape shape = MA::shape(outputs[1]);
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != t)
            throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                                     ml::describeShape(shape));
        cd = shape[1];
        const std::vector<float> full = MA::extractFloats(outputs[1]);
        // d_en is cropped from t columns back to n per channel. With cd=2, t=4 and n=3, source
        // index c*4+j moves to c*3+j, dropping the padded column.
        dEn.resize(static_cast<size_t>(cd * n));
        for (int64_t c = 0; c < cd; ++c)
            for (int64_t j = 0; j < n; ++j) dEn[static_cast<size_t>(c * n + j)] = full[static_cast<size_t>(c * t + j)];
    }

    // Reference style.
    std::vector<float> refS;
    {
        const auto model = store_->refEncoder();
        const auto out = predict(*model, {{"mel", MA::makeFloat32(referenceMel, {1, 1, C::melNMels, referenceMelFrames})}},
                                 "ref_encoder");
        refS = MA::extractFloats(firstOutput(*model, out, "ref_encoder"));
        styleTTS2SynthesizerRequireCount(refS, C::styleDim, "ref_encoder");
    }

    // Sampled style from one seeded stream: the initial noise, then four auxiliary blocks.
    std::vector<float> sPred;
    {
        const auto model = store_->samplerModel(n);
        // The seed fixes the stream: initial noise takes the first styleDim values and the four
        // auxiliary blocks the next 4*styleDim. Swapping these draws would change the voice for
        // the same seed.
        StyleTTS2NoiseSource noise(noiseSeed);
        std::vector<float> noiseInit = noise.nextGaussianArray(C::styleDim);
        std::vector<float> noisesAux = noise.nextGaussianArray(4 * C::styleDim);
        const auto out = predict(*model,
                                 {{"noise_init", MA::makeFloat32(noiseInit, {1, 1, C::styleDim})},
                                  {"noises_aux", MA::makeFloat32(noisesAux, {4, 1, 1, C::styleDim})},
                                  {"embedding", MA::makeFloat32(bertDur, {1, t, cb})},
                                  {"features", MA::makeFloat32(refS, {1, C::styleDim})}},
                                 "fused_diffusion_sampler");
        sPred = MA::extractFloats(firstOutput(*model, out, "fused_diffusion_sampler"));
        styleTTS2SynthesizerRequireCount(sPred, C::styleDim, "fused_diffusion_sampler");
    }
    // The first result is passed as `ref` to both decoder stages, and the second as `s` to the
    // duration and F0 stages.
    const auto [ref, s] = StyleTTS2GlueOps::blendStyle(sPred, refS, alpha, beta);

    // Durations.
    std::vector<float> d;
    std::vector<int64_t> durations;
    int64_t cp = 0;
    {
        const auto model = store_->durationPredictor();
        const auto out = predict(*model,
                                 {{"d_en", MA::makeFloat32(dEn, {1, cd, n})},
                                  {"s", MA::makeFloat32(s, {1, C::refSplit})},
                                  {"text_mask", MA::makeFloat32(std::vector<float>(static_cast<size_t>(n), 0.0f), {1, n})}},
                                 "duration_predictor");
        const auto outputs = sortedOutputs(*model, out, "duration_predictor", 2);
        d = MA::extractFloats(outputs[0]);
        cp = channelsOf(d, n, "duration_predictor", "[1, " + std::to_string(n) + ", C]");
        // Rounded durations must give exactly one entry per token, or the alignment would not
        // match n.
        durations = StyleTTS2GlueOps::roundDurations(outputs[1]);
        if (static_cast<int64_t>(durations.size()) != n)
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                     ml::describeShape(MA::shape(outputs[1])));
    }
    // The frame total is checked before the alignment is built, so oversized predictions fail
    // before any large allocation.
    int64_t totalFrames = 0;
    for (int64_t duration : durations) totalFrames += duration;
    if (totalFrames > maxTotalFrames)
        throw StyleTTS2Error::inferenceFailed("duration_predictor", "predicted " + std::to_string(totalFrames) +
                                                                        " frames, more than the " +
                                                                        std::to_string(maxTotalFrames) + " the chain takes");
    const auto [alignment, frames] = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) + " frames");

    // The duration features are transposed from n x cp to cp x n and stretched over the alignment
    // into cp x frames. The text features are stretched the same way.
    std::vector<float> en = StyleTTS2GlueOps::matmulAligned(StyleTTS2GlueOps::transposeLast2D(d, n, cp), cp, n,
                                                            alignment, frames);
    std::vector<float> asr = StyleTTS2GlueOps::matmulAligned(text, ct, n, alignment, frames);
    // When the constant is set, both aligned inputs get the same shift, keeping asr and en in
    // step.
    if (C::applyHifiganAsrShift) {
        en = StyleTTS2GlueOps::hifiganShift(en, cp, frames);
        asr = StyleTTS2GlueOps::hifiganShift(asr, ct, frames);
    }

    // F0, energy and harmonic source.
    std::vector<float> f0, energy, harmonic;
    {
        const auto model = store_->fusedF0nHarSource();
        const auto out = predict(*model, {{"en", MA::makeFloat32(en, {1, cp, frames})},
                                          {"s", MA::makeFloat32(s, {1, C::refSplit})}},
                                 "fused_f0n_har_source");
        const auto outputs = sortedOutputs(*model, out, "fused_f0n_har_source", 3);
        f0 = MA::extractFloats(outputs[0]);
        energy = MA::extractFloats(outputs[1]);
        harmonic = MA::extractFloats(outputs[2]);
    }

    // Decoder.
    std::vector<float> xPre;
    {
        const auto model = store_->decoderPre();
        const auto out = predict(*model,
                                 {{"asr", MA::makeFloat32(asr, {1, ct, frames})},
                                  {"f0_pred", MA::makeFloat32(f0, {1, static_cast<int64_t>(f0.size())})},
                                  {"n_pred", MA::makeFloat32(energy, {1, static_cast<int64_t>(energy.size())})},
                                  {"ref", MA::makeFloat32(ref, {1, C::refSplit})}},
                                 "decoder_pre");
        xPre = MA::extractFloats(firstOutput(*model, out, "decoder_pre"));
        // The first decoder stage must give 512 channels at twice the frame rate. For example, 100
        // frames need 102400 values.
        styleTTS2SynthesizerRequireCount(xPre, decoderChannels * 2 * frames, "decoder_pre");
    }
    std::vector<float> waveform;
    {
        const auto model = store_->decoderUpsample();
        const auto out = predict(*model,
                                 {{"x_pre", MA::makeFloat32(xPre, {1, decoderChannels, 2 * frames})},
                                  {"ref", MA::makeFloat32(ref, {1, C::refSplit})},
                                  {"har_source", MA::makeFloat32(harmonic, {1, 1, static_cast<int64_t>(harmonic.size())})}},
                                 "decoder_upsample");
        waveform = MA::extractFloats(firstOutput(*model, out, "decoder_upsample"));
    }
    const size_t trim = static_cast<size_t>(C::tailTrimSamples);
    // The fixed tail is trimmed off. A waveform no longer than the trim comes back empty.
    waveform.resize(waveform.size() > trim ? waveform.size() - trim : 0);
    return waveform;
}

}  // namespace vocalith
