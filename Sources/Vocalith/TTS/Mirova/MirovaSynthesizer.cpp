/*
 * Turns one chunk of Mirova ids into audio through two models. The encoder receives the ids padded
 * to the fixed encoder length with a mask. It returns per-token prior means, log scales and log
 * durations. The durations are scaled by 1/speed, rounded up and summed to pick a synthesizer
 * bucket from the store. Each token's prior is then repeated over its frames with seeded Gaussian
 * noise to fill the latent. The bucket model turns the latent into audio, which is trimmed to the
 * frames' length, faded at both edges and clamped. The store must already be loaded, or encoder()
 * throws notInitialized.
 */
#include "Vocalith/TTS/Mirova/MirovaSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Vocalith/TTS/Mirova/MirovaConstants.hpp"
#include "Vocalith/TTS/Mirova/MirovaError.hpp"
#include "Vocalith/TTS/Shared/TtsGaussianNoise.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

ml::FeatureProvider predict(const ml::Model& model, ml::FeatureProvider::Dictionary inputs) {
    try {
        // Any std::exception from the platform prediction becomes predictionFailed with its
        // message.
        return model.prediction(ml::FeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw MirovaError::predictionFailed(error.what());
    }
}

// The output as floats, at least `minimum` of them.
std::vector<float> readOutput(const ml::FeatureProvider& out, const std::string& name, size_t minimum) {
    const ml::MultiArray array = out.multiArray(name);
    if (!array) throw MirovaError::predictionFailed("missing output '" + name + "'");
    // int32 outputs are refused. Other types are converted through toFloats.
    if (array.dataType() == ml::DataType::int32) throw MirovaError::predictionFailed("unsupported dtype for '" + name + "'");
    std::vector<float> values = array.toFloats();
    if (values.size() < minimum)
        throw MirovaError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                            " values, expected at least " + std::to_string(minimum));
    return values;
}

}  // namespace

std::vector<float> MirovaSynthesizer::synthesize(const std::vector<int32_t>& tokens, float noiseScale, float speed,
                                                 uint64_t noiseSeed) const {
    constexpr int64_t length = MirovaConstants::encoderTokens;
    const int64_t n = static_cast<int64_t>(tokens.size());
    if (n == 0 || n > length)
        throw MirovaError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1...512)");
    // A zero, negative or non-finite speed has no length scale; refuse it rather than guess.
    if (!std::isfinite(speed) || speed <= 0.0f)
        throw MirovaError::inputProcessingFailed("speed " + std::to_string(speed) + " is not a positive finite number");
    if (!std::isfinite(noiseScale))
        throw MirovaError::inputProcessingFailed("noise scale is not a finite number");
    if (!store) throw MirovaError::notInitialized();

    ml::MultiArray tokenInput({1, length}, ml::DataType::int32);
    ml::MultiArray mask({1, 1, length}, ml::DataType::float32);
    // Positions past n get token 0 and mask 0, so the fixed-length input carries only the chunk's
    // n tokens as live positions.
    std::fill_n(tokenInput.data<int32_t>(), length, 0);
    std::copy(tokens.begin(), tokens.end(), tokenInput.data<int32_t>());
    std::fill_n(mask.data<float>(), length, 0.0f);
    std::fill_n(mask.data<float>(), n, 1.0f);

    const auto encoder = store->encoder();
    const int64_t channels = variant.interChannels();
    const auto out = predict(*encoder, {{"tokens", tokenInput}, {"x_mask", mask}});
    // m_p and logs_p are indexed below as channel-major, with a row stride of `length` (k * length
    // + j). That is why at least channels × length values are required.
    const auto mP = readOutput(out, "m_p", static_cast<size_t>(channels * length));
    const auto logsP = readOutput(out, "logs_p", static_cast<size_t>(channels * length));
    const auto logW = readOutput(out, "logw", static_cast<size_t>(n));

    const float lengthScale = 1.0f / speed;
    std::vector<float> frameCounts(static_cast<size_t>(n));
    double sum = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        // For example, logw 1.0 at speed 1 gives ceil(2.718…) = 3 frames, and at speed 2 it gives
        // ceil(1.359…) = 2. An exp overflow gives infinity, which the total check below refuses.
        const float raw = std::ceil(std::exp(logW[static_cast<size_t>(j)]) * lengthScale);
        if (std::isnan(raw)) throw MirovaError::inputProcessingFailed("predicted duration is not a number");
        const float frames = std::max(0.0f, raw);
        frameCounts[static_cast<size_t>(j)] = frames;
        sum += frames;
    }
    // Checked before any cast: a total past the largest bucket (infinite included) is refused as it stands.
    if (sum > MirovaConstants::maxFrames)
        throw MirovaError::durationOverflow(sum < 9.0e18 ? static_cast<int64_t>(sum) : std::numeric_limits<int64_t>::max(),
                                            MirovaConstants::maxFrames);
    std::vector<int64_t> durations(static_cast<size_t>(n));
    int64_t total = 0;
    for (int64_t j = 0; j < n; ++j) {
        // Each count is at most maxFrames by now, so the casts and the sum fit in int64.
        durations[static_cast<size_t>(j)] = static_cast<int64_t>(frameCounts[static_cast<size_t>(j)]);
        total += durations[static_cast<size_t>(j)];
    }
    // This is reached when every token's duration rounds to zero.
    if (total < 1) throw MirovaError::inputProcessingFailed("predicted zero total duration");
    if (total > MirovaConstants::maxFrames) throw MirovaError::durationOverflow(total, MirovaConstants::maxFrames);

    const auto [synthesizerModel, bucket] = store->synthesizer(total);
    ml::MultiArray latent({1, channels, bucket}, ml::DataType::float32);
    ml::MultiArray frameMask({1, 1, bucket}, ml::DataType::float32);
    float* z = latent.data<float>();
    std::fill_n(z, channels * bucket, 0.0f);
    std::fill_n(frameMask.data<float>(), bucket, 0.0f);
    // Frames from `total` up to the bucket size stay zero in both the latent and the mask.
    std::fill_n(frameMask.data<float>(), total, 1.0f);
    TtsGaussianNoise noise(noiseSeed, 6.2831855f);
    int64_t t = 0;
    for (int64_t j = 0; j < n; ++j) {
        // `t` walks the frames in token order, and each frame of token j reads the prior column j.
        // Noise is drawn channel by channel inside each frame, so the same seed and the same
        // durations give the same latent.
        for (int64_t f = 0; f < durations[static_cast<size_t>(j)]; ++f, ++t) {
            for (int64_t k = 0; k < channels; ++k) {
                const float e = noise.next();
                const size_t prior = static_cast<size_t>(k * length + j);
                // A noiseScale of 0 gives exactly the prior mean.
                z[k * bucket + t] = mP[prior] + noiseScale * (e * std::exp(logsP[prior]));
            }
        }
    }

    const auto synthesized = predict(*synthesizerModel, {{"z_p", latent}, {"y_mask", frameMask}});
    std::vector<float> audio = readOutput(synthesized, "audio", 0);
    // One frame yields hopLength samples. Samples past total × hopLength come from the bucket's
    // padding and are cut, while a shorter output is kept as it is.
    const size_t wanted = static_cast<size_t>(total * MirovaConstants::hopLength);
    if (audio.size() > wanted) audio.resize(wanted);

    const size_t m = audio.size();
    if (m >= 2) {
        // The fade is capped at half the length, so the two ramps never overlap. The gain is
        // i/fade, so the first and last samples become 0. For example, m = 10 with a larger
        // edgeFadeSamples gives fade 5 and gains 0, 0.2, 0.4, 0.6, 0.8 at both ends.
        const size_t fade = std::min<size_t>(MirovaConstants::edgeFadeSamples, m / 2);
        for (size_t i = 0; i < fade; ++i) {
            const float gain = static_cast<float>(i) / static_cast<float>(fade);
            audio[i] *= gain;
            audio[m - 1 - i] *= gain;
        }
    }
    // A NaN sample is silence, not a full-scale click.
    for (float& sample : audio) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    return audio;
}

}  // namespace vocalith
