/*
 * Builds the Gaussian starting latent for the denoising loop from per-item durations in seconds.
 * Each duration becomes a truncated sample count and then a frame count, with one frame covering
 * chunkSize = baseChunkSize x chunkCompress samples. The longest frame count sets the shared
 * length. Noise comes from a Box–Muller transform over the supplied uniform source. Each item's
 * frames past its own length are then zeroed, and the mask marks the kept frames with 1.
 */
#include "Vocalith/TTS/Supertonic3/Pipeline/Synthesize/Supertonic3LatentSampler.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "Vocalith/TTS/Supertonic3/Supertonic3Error.hpp"

namespace vocalith {

namespace {

// 2^27 floats (512 MiB): far beyond the longest latent the published geometry yields (35 s of speech is
// 12 frames x 144 channels per second), and small enough to fail before the allocator does.
constexpr int64_t maxLatentElements = int64_t(1) << 27;

// Truncates toward zero: 1.0 s at 44100 Hz gives 44100 samples, and 0.00001 s gives 0. NaN,
// infinities, negatives and counts beyond INT32_MAX throw, so every later product of sample counts
// stays small.
int64_t wavLength(float duration, int64_t sampleRate) {
    const double samples = double(duration) * double(sampleRate);
    if (!std::isfinite(samples) || samples < 0 || samples > double(INT32_MAX))
        throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                "duration " + std::to_string(duration) + " s is out of range");
    return int64_t(samples);
}

// Ceiling division: 44100 samples with chunkSize 3072 gives 15 frames (14 full and one partial),
// and zero samples gives zero frames.
int64_t framesFor(int64_t samples, int64_t chunkSize) { return samples == 0 ? 0 : (samples + chunkSize - 1) / chunkSize; }

}  // namespace

float Supertonic3LatentSampler::systemUniform() {
    // One generator per thread, seeded once from the device, so concurrent callers never share
    // engine state.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Keeps the top 24 bits and scales by 2^-24, so every value is an exact float in [0, 1) and
    // 1.0 is never returned.
    return float(generator() >> 8) * (1.0f / 16777216.0f);
}

Supertonic3LatentSampler::Sample Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations,
                                                                             int64_t sampleRate, int64_t baseChunkSize,
                                                                             int64_t chunkCompress, int64_t latentDim,
                                                                             const Uniform& rng) {
    // Capping each factor below 2^31 keeps chunkSize and channels below 2^62, so neither product
    // can overflow int64.
    const int64_t limit = int64_t(1) << 31;
    if (sampleRate <= 0 || baseChunkSize <= 0 || chunkCompress <= 0 || latentDim <= 0 || sampleRate >= limit ||
        baseChunkSize >= limit || chunkCompress >= limit || latentDim >= limit)
        throw Supertonic3Error::inferenceFailed("tensor", "latent geometry must be positive");
    const int64_t chunkSize = baseChunkSize * chunkCompress;
    // With the constants 6 and 24 this gives 144 channels per frame.
    const int64_t channels = chunkCompress * latentDim;
    const int64_t bsz = int64_t(durations.size());

    std::vector<int64_t> lengths;
    int64_t length = 0;
    for (float duration : durations) {
        lengths.push_back(framesFor(wavLength(duration, sampleRate), chunkSize));
        length = std::max(length, lengths.back());
    }
    // Divides the cap by length instead of multiplying all three sizes, so the check itself cannot
    // overflow. A length of 0, from no durations or all-zero ones, skips it and yields an empty
    // latent.
    if (length > 0 && (channels > maxLatentElements || bsz * channels > maxLatentElements / length))
        throw Supertonic3Error::inferenceFailed("tensor", "latent of " + std::to_string(bsz) + " x " +
                                                              std::to_string(channels) + " x " + std::to_string(length) +
                                                              " is too large");

    Sample sample;
    sample.dims = {bsz, channels, length};
    sample.noisyLatent.resize(size_t(bsz * channels * length));
    for (float& value : sample.noisyLatent) {
        const float u1 = rng();
        const float u2 = rng();
        // Box–Muller with 6.283185 as 2π takes two draws per element. Clamping u1 at 1e-4 keeps
        // log away from 0 and caps any magnitude near sqrt(-2 ln 1e-4) ≈ 4.29.
        value = std::cos(u2 * 6.283185f) * std::sqrt(-2.0f * std::log(u1 <= 1e-4f ? 1e-4f : u1));
    }
    // Row (i, c) starts at (i*channels + c)*length. For example, length 15 and lengths[i] 10 zero
    // the last 5 values of each of item i's rows.
    for (int64_t i = 0; i < bsz; ++i)
        for (int64_t c = 0; c < channels; ++c)
            std::fill(sample.noisyLatent.begin() + (i * channels + c) * length + lengths[size_t(i)],
                      sample.noisyLatent.begin() + (i * channels + c + 1) * length, 0.0f);
    sample.latentMask = mask(lengths, length);
    return sample;
}

// A negative maxLen gives width 0, and each length is clamped into [0, width]. For example,
// lengths {3, 5} with maxLen 5 give rows 1 1 1 0 0 and 1 1 1 1 1.
std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
    const int64_t width = std::max<int64_t>(maxLen, 0);
    std::vector<float> values(lengths.size() * size_t(width), 0.0f);
    for (size_t i = 0; i < lengths.size(); ++i)
        std::fill_n(values.begin() + int64_t(i) * width, std::clamp<int64_t>(lengths[i], 0, width), 1.0f);
    return values;
}

}  // namespace vocalith
