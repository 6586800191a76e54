/*
 * Turns token ids and a 24 kHz voice prompt into 48 kHz audio, drawing on the models held by the
 * shared store. The prompt is cut to length, raised to a target level when quiet, and turned into
 * mel frames. Those frames and the token counts set the frame budget and the vocoder bucket. The
 * text encoder's rows are then spread over the frames, and a fixed number of decoder steps move
 * seeded noise toward the output features. The vocoder renders only the generated frames. Its
 * audio is trimmed, clamped, and scaled back by the same factor the prompt was raised by.
 */
#include "Vocalith/TTS/LuxTts/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "Platform/ML/DataTypeCode.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsConstants.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsError.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "Vocalith/TTS/LuxTts/LuxTtsSolver.hpp"

namespace vocalith {
namespace ml = platform::ml;
using C = LuxTtsConstants;

namespace {

// Formats shape or stride values as "[a, b, c]" for error messages.
std::string bracketed(const ml::Shape& values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// Any allocation exception becomes LuxTtsError::inferenceFailed with stage "allocation", so
// callers deal with one error type.
ml::MultiArray makeArray(ml::Shape shape, ml::DataType dataType) {
    try {
        return ml::MultiArray(std::move(shape), dataType);
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed("allocation", error.what());
    }
}

// Turns any exception from a model into inferenceFailed tagged with the stage name, so the message
// says which model failed.
ml::FeatureProvider predict(const std::string& stage, const ml::Model& model,
                            ml::FeatureProvider::Dictionary inputs) {
    try {
        return model.prediction(ml::FeatureProvider(std::move(inputs)));
    } catch (const std::exception& error) {
        throw LuxTtsError::inferenceFailed(stage, error.what());
    }
}

// A deterministic 64-bit generator: the same seed always gives the same sequence, so a seed
// reproduces the starting noise.
class SplitMix64 {
  public:
    explicit SplitMix64(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales by 2^-53, giving a double in [0, 1). Zero can occur, and
    // startingNoise guards against it.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    uint64_t state_;
};

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(AppLogger logger, std::shared_ptr<LuxTtsModelStore> store)
    : logger_(std::move(logger)), store_(std::move(store)) {}

std::string LuxTtsSynthesizer::shortestFloat(float value) {
    char buffer[64];
    // With no precision argument, to_chars writes the shortest text that reads back to the same
    // float. If it fails, the text is empty.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // A ".0" is added only when the text has no '.', 'e' or 'n'. So 2.0f gives "2.0", while
    // "1e+20", "inf" and "nan" stay as they are.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

std::vector<float> LuxTtsSynthesizer::startingNoise(size_t count, uint64_t seed) {
    // A zero seed is swapped for a fixed non-zero seed, so every seed gives a usable stream.
    SplitMix64 generator(seed == 0 ? 0xDEADBEEFCAFEBABEULL : seed);
    constexpr double tiny = 2.2250738585072014e-308;
    std::vector<float> noise(count);
    for (float& value : noise) {
        const double u1 = generator.unit();
        const double u2 = generator.unit();
        // Box-Muller transform: two uniforms give one standard normal value. A zero u1 is replaced
        // by a tiny positive value so the log stays finite.
        value = static_cast<float>(std::sqrt(-2.0 * std::log(u1 == 0 ? tiny : u1)) *
                                   std::cos(2.0 * M_PI * (u2 == 0 ? tiny : u2)));
    }
    return noise;
}

// Reads each row at offset r times the stride of the second-to-last dimension, so padding between
// rows is skipped. For example, shape [1, 512, 100] with row stride 128 reads row r from element r
// * 128.
void LuxTtsSynthesizer::copyRows(const ml::MultiArray& output, std::vector<float>& destination,
                                 int64_t rowCount, int64_t rowLength, const std::string& stage) {
    const ml::Shape& shape = output.shape();
    const ml::Shape& strides = output.strides();
    const size_t rank = shape.size();
    // Row r of the first batch is read, so every leading dimension must hold at least that one batch.
    const bool fits = output.dataType() == ml::DataType::float32 && rank >= 2 && strides[rank - 1] == 1 &&
                      shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount &&
                      std::all_of(shape.begin(), shape.end() - 2, [](int64_t size) { return size > 0; });
    if (!fits)
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + bracketed(shape) + " strides " + bracketed(strides) +
                       " " + "dtype " + std::to_string(ml::dataTypeCode(output.dataType())) + " for " +
                       std::to_string(rowCount) + "\u00D7" + std::to_string(rowLength) + " read");
    // The destination only grows and is never shrunk. A caller that wants exactly rowCount *
    // rowLength values resizes afterwards, as the vocoder path does.
    if (destination.size() < static_cast<size_t>(rowCount * rowLength))
        destination.resize(static_cast<size_t>(rowCount * rowLength));
    const float* base = static_cast<const float*>(output.dataPointer());
    for (int64_t r = 0; r < rowCount; ++r)
        std::memcpy(destination.data() + r * rowLength, base + r * strides[rank - 2],
                    sizeof(float) * rowLength);
}

LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<int>& promptTokenIds,
                                                    const std::vector<int>& textTokenIds,
                                                    std::span<const float> promptAudio24k, float speed,
                                                    uint64_t seed) const {
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (promptAudio24k.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    if (!(speed > 0))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + shortestFloat(speed) + ")");

    // Only the first maxPromptSamples samples of the prompt are used.
    std::vector<float> prompt(
        promptAudio24k.begin(),
        promptAudio24k.begin() + std::min<size_t>(promptAudio24k.size(), C::maxPromptSamples));
    double sumOfSquares = 0;
    for (const float sample : prompt) sumOfSquares += static_cast<double>(sample) * sample;
    // prompt.size() is not zero here, because an empty span was rejected above.
    const double meanSquare = sumOfSquares / static_cast<double>(prompt.size());
    // Non-finite samples would turn every feature and the output level into NaN; a NaN is not silence.
    if (!std::isfinite(meanSquare))
        throw LuxTtsError::invalidPromptAudio("prompt audio holds non-finite samples");
    if (!(meanSquare > 0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = static_cast<float>(std::sqrt(meanSquare));
    // Only quiet prompts are scaled up to targetRms; louder ones are left alone. The output is
    // later scaled by the inverse factor. For example, rms 0.05 with a target of 0.1 doubles the
    // prompt and halves the output.
    const bool raised = rms < C::targetRms;
    if (raised)
        for (float& sample : prompt) sample *= C::targetRms / rms;

    const std::vector<std::vector<float>> mel = LuxTtsMelExtractor().extract(prompt);
    const int P = static_cast<int>(mel.size());
    if (P == 0) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");

    const size_t tokenCount = promptTokenIds.size() + textTokenIds.size();
    // maxTokens - 1 leaves one slot free for the pad row. Leftover frames point to that row
    // through tokensIndex (index N).
    if (tokenCount > static_cast<size_t>(C::maxTokens - 1))
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(tokenCount) +
                                        " + pad slot > " + std::to_string(C::maxTokens));
    const int N = static_cast<int>(tokenCount);
    const long long G = LuxTtsSolver::generatedFrames(P, static_cast<int>(promptTokenIds.size()),
                                                      static_cast<int>(textTokenIds.size()), speed);
    // A negative estimate counts as zero generated frames, so T is at least P.
    const long long T = P + std::max(G, 0LL);
    if (T > C::maxFrames)
        throw LuxTtsError::inputTooLong("features length " + std::to_string(T) + " > " +
                                        std::to_string(C::maxFrames) + " frames " +
                                        "(shorter text or shorter prompt required)");
    // With fewer than 2 generated frames, the final trim to (generated - 1) * hop48k samples would
    // keep no audio.
    if (G < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(std::max(G, 0LL)) +
                                           " generated frames \u2014 text too short");
    // Picks the first bucket in list order that holds all G generated frames. If none is large
    // enough, the request is rejected below.
    int bucket = 0;
    for (const int candidate : C::vocoderBuckets)
        if (!bucket && candidate >= G) bucket = candidate;
    if (!bucket)
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                        " exceed the largest vocoder bucket " + "(" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");
    // T is at most maxFrames here, so both casts to int fit.
    const int frames = static_cast<int>(T), generated = static_cast<int>(G);
    const int64_t width = C::featDim;

    // Text encoder: N tokens, then the pad slot's row.
    const ml::MultiArray tokens = makeArray({1, C::maxTokens}, ml::DataType::int32);
    const ml::MultiArray tokenMask = makeArray({1, C::maxTokens}, ml::DataType::float32);
    {
        auto* ids = tokens.data<int32_t>();
        size_t i = 0;
        for (const int id : promptTokenIds) ids[i++] = id;
        for (const int id : textTokenIds) ids[i++] = id;
        auto* mask = tokenMask.data<float>();
        // Positions from N onward are marked 1.0 as padding for the encoder.
        for (int k = N; k < C::maxTokens; ++k) mask[k] = 1.0f;
    }
    const auto encoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", *encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    const ml::MultiArray embedsArray = encoded.multiArray("token_embeds");
    if (!embedsArray) throw LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds");
    // N + 1 rows: one per token plus the pad slot's row at index N.
    std::vector<float> embeds(static_cast<size_t>(N + 1) * width, 0.0f);
    copyRows(embedsArray, embeds, N + 1, width, "TextEncoder");

    // Throws degenerateDuration when there are fewer frames than tokens.
    const std::vector<int> tokensIndex = LuxTtsSolver::tokensIndex(N, frames);

    const ml::MultiArray x = makeArray({1, C::maxFrames, width}, ml::DataType::float32);
    const ml::MultiArray t = makeArray({1}, ml::DataType::float32);
    const ml::MultiArray textCondition = makeArray({1, C::maxFrames, width}, ml::DataType::float32);
    const ml::MultiArray speechCondition = makeArray({1, C::maxFrames, width}, ml::DataType::float32);
    const ml::MultiArray guidance = makeArray({1}, ml::DataType::float32);
    const ml::MultiArray frameMask = makeArray({1, C::maxFrames}, ml::DataType::float32);
    {
        float* text = textCondition.data<float>();
        // Each frame copies the embedding row of the token it belongs to, so a token's row repeats
        // over its run of frames.
        for (int f = 0; f < frames; ++f)
            std::memcpy(text + f * width, embeds.data() + static_cast<size_t>(tokensIndex[f]) * width,
                        sizeof(float) * width);
        float* speech = speechCondition.data<float>();
        // Only the first P frames hold the prompt's mel, scaled by featScale. The generated frames
        // have no speech condition.
        for (int f = 0; f < P; ++f)
            for (int64_t c = 0; c < width; ++c) speech[f * width + c] = mel[f][c] * C::featScale;
        float* mask = frameMask.data<float>();
        // Frames past T are marked as padding for the decoder.
        for (int f = frames; f < C::maxFrames; ++f) mask[f] = 1.0f;
        guidance.data<float>()[0] = C::guidanceScale;
    }

    // The state covers only the T live frames. It is copied into the front of x at each step, and
    // the rows of x past T are never written.
    std::vector<float> state = startingNoise(static_cast<size_t>(frames) * width, seed);
    const std::vector<double> schedule = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);
    const auto decoder = store_->fmDecoder();
    std::vector<float> velocity(state.size());
    // Each step sets t, hands the state to the decoder, reads the velocity for the T live rows,
    // and applies the same update as LuxTtsSolver::anchorEulerUpdate, computed in float.
    for (int k = 0; k < C::numSteps; ++k) {
        const float tCur = static_cast<float>(schedule[k]);
        const float tNext = static_cast<float>(schedule[k + 1]);
        t.data<float>()[0] = tCur;
        std::memcpy(x.data<float>(), state.data(), sizeof(float) * state.size());
        const std::string stage = "FmDecoder step " + std::to_string(k);
        const auto output = predict(stage, *decoder,
                                    {{"x", x},
                                     {"t", t},
                                     {"text_condition", textCondition},
                                     {"speech_condition", speechCondition},
                                     {"guidance_scale", guidance},
                                     {"padding_mask", frameMask}});
        const ml::MultiArray v = output.multiArray("v");
        if (!v) throw LuxTtsError::inferenceFailed(stage, "no v output");
        copyRows(v, velocity, frames, width, stage);
        const bool last = k == C::numSteps - 1;
        for (size_t i = 0; i < state.size(); ++i) {
            const float x1 = state[i] + (1 - tCur) * velocity[i];
            state[i] = last ? x1 : (1 - tNext) * (state[i] - tCur * velocity[i]) + tNext * x1;
        }
    }

    // Vocoder: the generated frames, channel-major, back in log-mel units; the floor pads the bucket.
    const ml::MultiArray melInput = makeArray({1, width, bucket}, ml::DataType::float32);
    {
        // Generated frame j sits at state row P + j and is stored at c * bucket + j, one channel
        // after another. Dividing by featScale undoes the scaling applied to the prompt features.
        float* values = melInput.data<float>();
        for (int64_t c = 0; c < width; ++c)
            for (int j = 0; j < bucket; ++j)
                values[c * bucket + j] = j < generated
                                             ? state[static_cast<size_t>(P + j) * width + c] / C::featScale
                                             : C::logMelFloorLog;
    }
    const auto vocoder = store_->vocoder(bucket);
    const std::string vocoderStage = "Vocoder" + std::to_string(bucket);
    const auto voiced = predict(vocoderStage, *vocoder, {{"mel", melInput}});
    const ml::MultiArray audio = voiced.multiArray("audio");
    if (!audio) throw LuxTtsError::inferenceFailed(vocoderStage, "no audio output");
    // The length comes from the last dimension, or from the element count when the output has no
    // shape.
    const int64_t length = audio.shape().empty() ? audio.count() : audio.shape().back();
    // Keeps at most (generated - 1) * hop48k samples. For example, 100 generated frames keep up to
    // 99 * hop48k samples.
    const int64_t kept = std::min<int64_t>(length, static_cast<int64_t>(generated - 1) * C::hop48k);
    std::vector<float> samples;
    copyRows(audio, samples, 1, kept, vocoderStage);
    // copyRows only grows the vector, so it is cut to exactly kept samples (0 when kept is
    // negative).
    samples.resize(static_cast<size_t>(std::max<int64_t>(kept, 0)));

    // NaN becomes silence and other values are clamped to [-1, 1] before the level is restored.
    // After scaling back, no sample exceeds rms / targetRms, which is below 1.
    for (float& sample : samples) sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    if (raised)
        for (float& sample : samples) sample *= rms / C::targetRms;

    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " +
                 std::to_string(generated) + " frames " + "(bucket " + std::to_string(bucket) + "), " +
                 std::to_string(samples.size()) + " samples @48kHz");
    // redraws and residualPauses keep their default of 0.
    LuxTtsSynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = P;
    result.generatedFrames = generated;
    result.featuresLength = frames;
    return result;
}

}  // namespace vocalith
