/*
 * Runs one chunk of token ids through the two Tamsel models and returns its audio samples.
 * synthesize checks the id count and the speed, reads per-token durations and feature channels
 * from the text model, and turns the durations into frame counts. It caps the frame total, repeats
 * each token's features over its frames, fills 600 seeded Gaussian noise samples per frame, and
 * reads the acoustic model's audio. Every model output passes through readChannelsByTime, which
 * checks name, type, shape and strides before copying into a flat channels-by-time vector.
 * Failures surface as TamselError, and nothing is kept between calls.
 */
#include "Vocalith/TTS/Tamsel/Pipeline/TamselSynthesizer.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "Vocalith/TTS/Shared/TtsArrays.hpp"
#include "Vocalith/TTS/Shared/TtsGaussianNoise.hpp"
#include "Vocalith/TTS/Tamsel/TamselConstants.hpp"
#include "Vocalith/TTS/Tamsel/TamselError.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Shortest text that reads back as the same float, with ".0" on whole numbers (0 prints as 0.0).
std::string shortestFloat(float value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // On a to_chars failure the text stays empty. For example, 1.5f gives "1.5"; 2.0f gives "2"
    // and then "2.0"; 1e+20f keeps its exponent and gets no suffix; inf and nan are left as
    // printed.
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// For example, {1, 224, 7} gives "[1, 224, 7]" and an empty shape gives "[]".
std::string shapeText(const ml::Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

}  // namespace

std::vector<float> TamselSynthesizer::synthesize(std::span<const int32_t> inputIds, float speed, uint64_t noiseSeed,
                                                 const ml::Model& text, const ml::Model& acoustic) {
    const auto n = static_cast<int64_t>(inputIds.size());
    // Allowed range 3..512: at least one symbol between the two boundary ids, and at most
    // maxPhonemeLength symbols plus both.
    if (n < TamselConstants::minInputIds || n > TamselConstants::maxInputIds)
        throw TamselError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (" +
                                                 std::to_string(TamselConstants::minInputIds) + "..." +
                                                 std::to_string(TamselConstants::maxInputIds) + ")");
    // Written as a negated test so that NaN is refused along with zero and negative speeds.
    if (!(speed > 0.0f)) throw TamselError::inputProcessingFailed("speed must be > 0, got " + shortestFloat(speed));

    // The ids go in as a 1 × n int32 array, and each output read below must be n long in time.
    const ml::FeatureProvider textOut = predict(text, {{"input_ids", TtsArrays::int32Array({1, n}, inputIds)}});
    const std::vector<float> durations = readChannelsByTime(textOut, "duration", 1, n);
    const std::vector<float> prosody = readChannelsByTime(textOut, "d", TamselConstants::prosodyChannels, n);
    const std::vector<float> textFeatures = readChannelsByTime(textOut, "asr_tok", TamselConstants::textChannels, n);

    const std::vector<int64_t> counts = frameCounts(durations, speed);
    // Each count is at most 2^31 and there are at most 512, so the sum cannot overflow.
    const int64_t frames = std::accumulate(counts.begin(), counts.end(), int64_t{0});
    // At 600 samples per frame, the 4000-frame cap is 2.4 million samples. For example, 4001
    // frames throws durationOverflow before any acoustic array is allocated.
    if (frames > TamselConstants::maxFrames) throw TamselError::durationOverflow(frames, TamselConstants::maxFrames);

    // The acoustic inputs are written in place: 600 × T noise values and 736 × T feature values are the
    // bulk of a chunk's memory.
    ml::MultiArray en({1, TamselConstants::prosodyChannels, frames}, ml::DataType::float32);
    ml::MultiArray asr({1, TamselConstants::textChannels, frames}, ml::DataType::float32);
    // Every count is at least 1 here, so expandInto writes exactly channels × frames values, which
    // is the size of each array.
    expandInto(prosody, TamselConstants::prosodyChannels, counts, en.data<float>());
    expandInto(textFeatures, TamselConstants::textChannels, counts, asr.data<float>());
    const int64_t sampleCount = frames * TamselConstants::samplesPerFrame;
    ml::MultiArray noiseValues({1, 1, sampleCount}, ml::DataType::float32);
    // The same seed always yields the same noise values, so a chunk's noise depends only on its
    // seed and length.
    noiseGenerator(noiseSeed).fill({noiseValues.data<float>(), static_cast<size_t>(sampleCount)});

    const ml::FeatureProvider acousticOut = predict(acoustic, {{"en", en}, {"asr", asr}, {"noise", noiseValues}});
    // Audio is read as one channel of frames × 600 values; for example, 10 frames give 6000
    // samples.
    return readChannelsByTime(acousticOut, "audio", 1, sampleCount);
}

std::vector<int64_t> TamselSynthesizer::frameCounts(std::span<const float> durations, float speed) {
    std::vector<int64_t> counts;
    counts.reserve(durations.size());
    // Example at speed 1: durations 2.5, 3.5 and 0.2 give 2, 4 and 0, and the 0 is raised to 1. At
    // speed 2 the same durations give 1.25 → 1, 1.75 → 2 and 0.1 → 0 → 1. A zero speed makes the
    // quotient infinite or NaN, which throws.
    for (size_t k = 0; k < durations.size(); ++k) {
        const float r = std::nearbyint(durations[k] / speed);  // the default rounding mode: ties to even
        // A non-finite or absurd frame count must not reach an integer cast. A sane duration can still
        // overflow at a tiny speed, so the speed is named beside it.
        if (!std::isfinite(r) || r > static_cast<float>(std::numeric_limits<int32_t>::max()))
            throw TamselError::predictionFailed("output 'duration' holds " + shortestFloat(durations[k]) + " at token " +
                                                std::to_string(k) + ", not a frame count at speed " +
                                                shortestFloat(speed));
        // Zero and negative results become one frame, so no token is dropped; the check above
        // keeps the cast within 32-bit range.
        counts.push_back(r < 1.0f ? 1 : static_cast<int64_t>(r));
    }
    return counts;
}

std::vector<float> TamselSynthesizer::expand(std::span<const float> values, int64_t channels,
                                             std::span<const int64_t> counts) {
    // Negative counts add no frames, here and in expandInto, so the result size matches what is
    // written.
    int64_t frames = 0;
    for (int64_t count : counts) frames += count > 0 ? count : 0;
    // values must hold exactly one entry per token per channel, and a negative channel count is
    // refused before the size is used.
    if (channels < 0 || static_cast<int64_t>(values.size()) != channels * static_cast<int64_t>(counts.size()))
        throw TamselError::inputProcessingFailed("cannot expand " + std::to_string(values.size()) + " values to " +
                                                 std::to_string(channels) + " channels of " +
                                                 std::to_string(counts.size()) + " tokens");
    // Example: channel 0 holds a, b and channel 1 holds c, d; with counts 2 and 1 the result is a,
    // a, b, c, c, d.
    std::vector<float> result(static_cast<size_t>(channels * frames));
    expandInto(values, channels, counts, result.data());
    return result;
}

void TamselSynthesizer::expandInto(std::span<const float> values, int64_t channels, std::span<const int64_t> counts,
                                   float* out) {
    const auto n = static_cast<int64_t>(counts.size());
    // Channel-major: each channel's repeated tokens are written in turn, and fill_n's return value
    // moves out forward. out needs room for channels × the sum of non-negative counts.
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t k = 0; k < n; ++k) out = std::fill_n(out, counts[k] > 0 ? counts[k] : 0, values[c * n + k]);
}

// Uses the same generator as synthesize, so noise(seed, frames × 600) equals the noise that a
// chunk with that seed receives.
std::vector<float> TamselSynthesizer::noise(uint64_t seed, size_t count) { return noiseGenerator(seed).values(count); }

TtsGaussianNoise TamselSynthesizer::noiseGenerator(uint64_t seed) {
    // The float just below 2π.
    return TtsGaussianNoise(seed, std::bit_cast<float>(uint32_t{0x40C90FDA}));
}

ml::FeatureProvider TamselSynthesizer::predict(const ml::Model& model, const ml::FeatureProvider::Dictionary& inputs) {
    // Any std::exception from the model becomes predictionFailed carrying its message.
    try {
        return model.prediction(ml::FeatureProvider(inputs));
    } catch (const std::exception& error) {
        throw TamselError::predictionFailed(error.what());
    }
}

std::vector<float> TamselSynthesizer::readChannelsByTime(const ml::FeatureProvider& outputs, const std::string& name,
                                                         int64_t channels, int64_t time) {
    const ml::MultiArray array = outputs.multiArray(name);
    if (!array) throw TamselError::predictionFailed("missing output '" + name + "'");
    if (array.dataType() != ml::DataType::float32)
        throw TamselError::predictionFailed("output '" + name + "' is not float32");
    const ml::Shape& shape = array.shape();
    const size_t rank = shape.size();
    // Refuses a rank-0 array, a last dimension other than time, or a wrong element count. Leading
    // dimensions may vary as long as their product is channels, so both [224, T] and [1, 224, T]
    // pass.
    if (rank == 0 || shape.back() != time || array.count() != channels * time)
        throw TamselError::predictionFailed("output '" + name + "' has shape " + shapeText(shape) + ", expected " +
                                            std::to_string(channels) + "\u00D7" + std::to_string(time));
    const int64_t timeStride = array.strides()[rank - 1];
    // Rank 1 means a single channel, so the channel stride is unused. A contiguous [1, 224, T]
    // array has strides [224T, T, 1], giving time stride 1 and channel stride T.
    const int64_t channelStride = rank >= 2 ? array.strides()[rank - 2] : 0;
    // A layout whose last two strides do not reach every value inside the storage is refused rather than
    // read out of bounds.
    const int64_t last = (time - 1) * timeStride + (channels - 1) * channelStride;
    // The last element read must fall below extent; in the contiguous case it is (T − 1) + 223T.
    // An empty array skips this test.
    if (timeStride < 0 || channelStride < 0 || (array.count() > 0 && last >= array.extent()))
        throw TamselError::predictionFailed("output '" + name + "' has strides " + shapeText(array.strides()) +
                                            " that do not fit its storage");
    const float* data = array.data<float>();
    std::vector<float> values(static_cast<size_t>(channels * time));
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t t = 0; t < time; ++t) values[c * time + t] = data[t * timeStride + c * channelStride];
    return values;
}

}  // namespace vocalith
