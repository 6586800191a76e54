/*
 * Turns speech tokens into audio in two model calls. The flow model gets the voice's prompt tokens
 * followed by the new ones, the voice's prompt features and embedding, and Gaussian noise over the
 * frames in use, and returns a mel spectrogram. The vocoder gets the mel frames after the
 * prompt's, harmonic phases and noise, and its audio is trimmed to the new frames with a silent
 * start and a fade-in. runFlow must draw from the generator before runVocoder for a seed to repeat
 * its output.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxTokenToAudio.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Vocalith/TTS/Chatterbox/ChatterboxConstants.hpp"
#include "Vocalith/TTS/Chatterbox/ChatterboxError.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

namespace {

// The flow's mel band count, and the speaker embedding length a voice must have.
constexpr int64_t kMelBands = 80;
constexpr size_t kEmbedding = 192;
constexpr int64_t kHarmonics = ChatterboxConstants::hiftHarmonics;
constexpr size_t kSamplesPerFrame = ChatterboxConstants::samplesPerMelFrame;

}  // namespace

MultiArray ChatterboxTokenToAudio::runFlow(const platform::ml::Model& flow, const ChatterboxTables::Voice& voice,
                                           std::span<const int32_t> speechTokens, int64_t tokenBucket,
                                           int64_t frames, SplitMix64& rng) {
    const auto P = static_cast<int64_t>(voice.promptTokens.size());
    const auto n = static_cast<int64_t>(speechTokens.size());
    // Each token spans two mel frames; 150 prompt and 300 new tokens take 450 of 500 token slots
    // and 900 of 1000 frames.
    if (P + n > tokenBucket || 2 * (P + n) > frames) throw ChatterboxError::generationTooLong(n, tokenBucket - P);
    const auto featValues = static_cast<int64_t>(voice.promptFeat.values.size());
    if (featValues > frames * kMelBands || voice.embedding.size() != kEmbedding)
        throw ChatterboxError::processingFailed("voice does not fit the flow model");

    MultiArray tokens({1, tokenBucket}, DataType::int32);
    // New tokens follow directly after the prompt tokens, and token_len counts both.
    std::copy(voice.promptTokens.begin(), voice.promptTokens.end(), tokens.data<int32_t>());
    std::copy(speechTokens.begin(), speechTokens.end(), tokens.data<int32_t>() + P);
    MultiArray tokenLen({1}, DataType::int32);
    tokenLen.data<int32_t>()[0] = static_cast<int32_t>(P + n);
    MultiArray promptLen({1}, DataType::int32);
    promptLen.data<int32_t>()[0] = static_cast<int32_t>(P);
    MultiArray promptFeat({1, frames, kMelBands}, DataType::float32);
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat.data<float>());
    MultiArray embedding({1, static_cast<int64_t>(kEmbedding)}, DataType::float32);
    std::copy(voice.embedding.begin(), voice.embedding.end(), embedding.data<float>());
    MultiArray z({1, kMelBands, frames}, DataType::float32);
    float* noise = z.data<float>();
    // Noise is laid out band-major, frames per band, and written only for the 2·(P + n) frames in
    // use.
    for (int64_t band = 0; band < kMelBands; ++band)
        for (int64_t j = 0; j < 2 * (P + n); ++j) noise[band * frames + j] = static_cast<float>(rng.nextGaussian());

    const FeatureProvider outputs = flow.prediction({{"tokens", tokens},
                                                              {"token_len", tokenLen},
                                                              {"prompt_len", promptLen},
                                                              {"prompt_feat", promptFeat},
                                                              {"embedding", embedding},
                                                              {"z", z}});
    MultiArray mel = outputs.multiArray("mel");
    if (!mel) throw ChatterboxError::processingFailed("flow output missing");
    return mel;
}

std::vector<float> ChatterboxTokenToAudio::runVocoder(const platform::ml::Model& vocoder, const MultiArray& flowMel,
                                                      const ChatterboxTables::Voice& voice, int64_t melFrames,
                                                      int64_t frames, SplitMix64& rng) {
    const std::vector<float> m = ChatterboxMLSupport::floatBuffer(flowMel);
    // The read below indexes up to kMelBands·frames values.
    if (static_cast<int64_t>(m.size()) < kMelBands * frames)
        throw ChatterboxError::processingFailed("flow output holds " + std::to_string(m.size()) + " values, expected " +
                                                std::to_string(kMelBands * frames));
    // The flow output starts with the prompt's frames, two per prompt token, which are skipped.
    const int64_t promptFrames = 2 * static_cast<int64_t>(voice.promptTokens.size());
    MultiArray mel({1, kMelBands, frames}, DataType::float32);
    float* melOut = mel.data<float>();
    for (int64_t band = 0; band < kMelBands; ++band)
        for (int64_t k = 0; k < melFrames && promptFrames + k < frames; ++k)
            melOut[band * frames + k] = m[static_cast<size_t>(band * frames + promptFrames + k)];

    constexpr float pi = 3.1415925f;
    MultiArray phase({1, kHarmonics, 1}, DataType::float32);
    // Phases are uniform in [−pi, pi); this loop leaves entry 0 untouched.
    for (int64_t h = 1; h < kHarmonics; ++h) {
        const auto u = static_cast<float>(rng.nextUnit());
        phase.data<float>()[h] = (u + u) * pi - pi;
    }
    // The vocoder's noise spans 480 samples for every mel frame in the bucket.
    const int64_t noiseLength = frames * kSamplesPerFrame;
    MultiArray noise({1, kHarmonics, noiseLength}, DataType::float32);
    float* noiseOut = noise.data<float>();
    for (int64_t i = 0; i < kHarmonics * noiseLength; ++i) noiseOut[i] = static_cast<float>(rng.nextGaussian());

    const FeatureProvider outputs =
        vocoder.prediction({{"mel", mel}, {"phase_vec", phase}, {"noise", noise}});
    const MultiArray audio = outputs.multiArray("audio");
    if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
    std::vector<float> samples = ChatterboxMLSupport::floatBuffer(audio);
    const auto wanted = static_cast<size_t>(melFrames * kSamplesPerFrame);
    // Samples past the voiced frames are dropped; shorter output is kept as is.
    if (samples.size() > wanted) samples.resize(wanted);
    const size_t length = samples.size();
    std::fill_n(samples.begin(), std::min<size_t>(kSamplesPerFrame, length), 0.0f);
    for (size_t i = 0; i < kSamplesPerFrame && kSamplesPerFrame + i < length; ++i) {
        // A raised cosine running from 0 at i = 0 to 1 at i = 479, applied to the second frame of
        // samples.
        const float gain = (std::cos(static_cast<float>(i) * pi / -479.0f + pi) + 1.0f) * 0.5f;
        samples[kSamplesPerFrame + i] *= gain;
    }
    return samples;
}

}  // namespace vocalith
