/*
 * Runs one chunk through four models in turn. The text becomes a fixed-width id row and mask, and
 * the duration predictor turns it into seconds, which are divided by speed and floored. The text
 * encoder gives the embedding, and the latent sampler builds noise sized by the durations. The
 * vector estimator then replaces the latent totalSteps times, and the vocoder's samples are cut to
 * the predicted duration. When the store hands back an estimator for a longer padded length, the
 * latent is zero-padded before the loop and cropped back after it.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3MultiArray.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Serves as the floor for both the speed divisor and every scaled duration.
constexpr float minimumDuration = 0.05f;

// Every input tensor: a shape error names the requested shape and the value count.
template <class T>
ml::MultiArray tensor(const std::vector<T>& values, const ml::Shape& shape) {
    // Any failure is rethrown under stage "tensor", with the requested shape and value count in
    // the message.
    try {
        if constexpr (std::is_same_v<T, int32_t>) return Supertonic3MultiArray::makeInt32(values, shape);
        else return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (const std::exception& error) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::formatList(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + error.what() + ")");
    }
}

ml::MultiArray makeInt32(const std::vector<int32_t>& values, const ml::Shape& shape) { return tensor(values, shape); }
ml::MultiArray makeFloat32(const std::vector<float>& values, const ml::Shape& shape) { return tensor(values, shape); }

// Replaces the first dimension with 1 and keeps the rest: dims {3, 50, 256} become {1, 50, 256},
// and empty or one-element dims become {1}.
ml::Shape styleShape(const std::vector<int64_t>& dims) {
    ml::Shape shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor,
                                               Supertonic3LatentSampler::Uniform rng)
    : logger_(std::move(logger)), store_(std::move(store)), processor_(std::move(processor)), rng_(std::move(rng)) {}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int64_t totalSteps,
                                                             float speed) const {
    // Zero steps is allowed: the loop then never runs and the vocoder receives the raw noise.
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("vector_estimator", "step count " + std::to_string(totalSteps) + " is negative");
    const auto encoded = processor_.encode({text}, {language});
    if (encoded.ids.empty()) throw Supertonic3Error::emptyText();
    const int64_t width = int64_t(encoded.ids[0].size());

    std::vector<int32_t> ids;
    // The model takes int32 ids, so any out-of-range id saturates instead of wrapping.
    for (int64_t id : encoded.ids[0])
        ids.push_back(int32_t(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
    const ml::MultiArray textIds = makeInt32(ids, {1, width});
    const ml::MultiArray textMask = makeFloat32(encoded.mask[0][0], {1, 1, width});
    const ml::MultiArray styleTtl = makeFloat32(style.ttlValues, styleShape(style.ttlDims));
    const ml::MultiArray styleDp = makeFloat32(style.dpValues, styleShape(style.dpDims));

    const ml::FeatureProvider durationOut = predict(
        "duration_predictor", *store_->durationPredictor(), {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
    std::vector<float> durations = Supertonic3MultiArray::extractFloats(output("duration_predictor", durationOut, "duration"));
    if (durations.empty()) throw Supertonic3Error::inferenceFailed("duration_predictor", "empty 'duration' output");
    // A speed at or below 0.05, zero, a negative or NaN divides by 0.05 instead. For example,
    // speed 1.05 turns a predicted 2.1 s into 2.0 s.
    const float s = speed > minimumDuration ? speed : minimumDuration;
    // NaN compares false, so it becomes the floor too.
    for (float& d : durations) d = d / s >= minimumDuration ? d / s : minimumDuration;

    const ml::FeatureProvider encoderOut = predict(
        "text_encoder", *store_->textEncoder(), {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}});
    const ml::MultiArray textEmb = output("text_encoder", encoderOut, "text_emb");

    const Supertonic3Config config = store_->config();
    Supertonic3LatentSampler::Sample sample =
        Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                    config.ttl.chunkCompressFactor, config.ttl.latentDim, rng_);
    const auto [bsz, channels, length] = sample.dims;
    const auto [estimator, padded] = store_->vectorEstimator(length);
    // Padding is only done for a single item. Each channel's length values go to the start of its
    // padded row, so with length 15 and padded 16 every row gains one trailing zero. Extending the
    // mask with zeros keeps the estimator from weighting the added frames.
    if (padded != length) {
        if (bsz != 1)
            throw Supertonic3Error::invalidTensorShape("vector_estimator", "one batch item to pad", std::to_string(bsz));
        std::vector<float> latent(size_t(channels * padded), 0.0f);
        for (int64_t c = 0; c < channels; ++c)
            std::copy_n(sample.noisyLatent.begin() + c * length, length, latent.begin() + c * padded);
        sample.noisyLatent = std::move(latent);
        sample.latentMask.resize(size_t(padded), 0.0f);
    }

    const ml::Shape latentShape{bsz, channels, padded};
    ml::MultiArray latent = makeFloat32(sample.noisyLatent, latentShape);
    const ml::MultiArray latentMask = makeFloat32(sample.latentMask, {bsz, 1, padded});
    // total_step is fixed for the whole loop, while current_step is built fresh for each pass.
    const ml::MultiArray totalStep = makeFloat32({float(totalSteps)}, {1});
    for (int64_t step = 0; step < totalSteps; ++step) {
        const ml::FeatureProvider out = predict("vector_estimator", *estimator,
                                                {{"noisy_latent", latent},
                                                 {"text_emb", textEmb},
                                                 {"style_ttl", styleTtl},
                                                 {"latent_mask", latentMask},
                                                 {"text_mask", textMask},
                                                 {"current_step", makeFloat32({float(step)}, {1})},
                                                 {"total_step", totalStep}});
        // Reshape returns a contiguous float32 array in latentShape, so each pass's output can be
        // fed straight back as the next noisy_latent.
        latent = reshape(output("vector_estimator", out, "denoised_latent"), latentShape);
    }

    // Crops each bsz*channels row back to its first length values, undoing the padding before the
    // vocoder.
    if (padded != length) {
        const std::vector<float> values = Supertonic3MultiArray::extractFloats(latent);
        std::vector<float> cropped(size_t(bsz * channels * length));
        for (int64_t row = 0; row < bsz * channels; ++row)
            std::copy_n(values.begin() + row * padded, length, cropped.begin() + row * length);
        latent = makeFloat32(cropped, {bsz, channels, length});
    }

    const ml::FeatureProvider vocoderOut = predict("vocoder", *store_->vocoder(), {{"latent", latent}});
    std::vector<float> wav = Supertonic3MultiArray::extractFloats(output("vocoder", vocoderOut, "wav"));

    const float duration = durations.empty() ? 0.0f : durations[0];
    // The sampler has already refused durations whose sample count is not a finite 32-bit number.
    const int64_t wanted = int64_t(double(duration) * double(config.ae.sampleRate));
    const int64_t n = std::min<int64_t>(int64_t(wav.size()), wanted);
    // When n is 0, from empty output or a zero target, the wav is returned unchanged.
    if (n >= 1) wav.resize(size_t(n));
    return {std::move(wav), duration};
}

// Turns any platform exception into inferenceFailed tagged with the stage name, so callers see one
// error type.
ml::FeatureProvider Supertonic3Synthesizer::predict(const std::string& stage, const ml::Model& model,
                                                    const ml::FeatureProvider::Dictionary& inputs) {
    try {
        return model.prediction(ml::FeatureProvider(inputs));
    } catch (const std::exception& error) {
        throw Supertonic3Error::inferenceFailed(stage, error.what());
    }
}

// A model that omits the named output is reported as a failure of that stage instead of yielding a
// null array.
ml::MultiArray Supertonic3Synthesizer::output(const std::string& stage, const ml::FeatureProvider& outputs,
                                              const std::string& name) {
    ml::MultiArray array = outputs.multiArray(name);
    if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
    return array;
}

// The element count must match. An output that already has the shape, float32 type and contiguous
// layout is reused as is. Anything else is copied in logical order into a new float32 array.
ml::MultiArray Supertonic3Synthesizer::reshape(const ml::MultiArray& array, const ml::Shape& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) count *= dim;
    if (count != array.count())
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::formatList(shape),
                                                   "count=" + std::to_string(array.count()));
    if (array.shape() == shape && array.dataType() == ml::DataType::float32 && array.isContiguous()) return array;
    return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(array), shape);
}

}  // namespace vocalith
