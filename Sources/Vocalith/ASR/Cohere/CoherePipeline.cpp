/*
 * Loads the encoder, the cache-external decoder and the vocabulary, then runs them over audio in
 * overlapping windows. transcribeLong splits the samples with windowRanges. For each range,
 * transcribeWindow computes mel features, pads or truncates them to the encoder's fixed input,
 * runs the encoder, and passes its hidden states with a valid-frame count to decodeCacheExternal.
 * Each window's tokens are merged into the running stream, and text is built once from the merged
 * ids. Encoder and decoder times are summed across windows.
 */
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Vocalith/ASR/Cohere/CohereAsrError.hpp"
#include "Vocalith/ASR/Shared/TokenStreamMerge.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace cfg = CohereAsrConfig;

namespace {

const AppLogger& coherePipelineLogger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// One encoder window's features: 35 s at 100 frames a second, which the encoder maps onto 438 frames.
constexpr int64_t melFrames = 3500;
// Sequence length the encoder yields for a full melFrames input; used only as the ratio in
// encoderValidFrames.
constexpr int64_t encoderFrames = 438;
// 480000 samples is 30 s at 16 kHz, matching the 30 s gap between window starts that the header
// describes.
constexpr int64_t hopSamples = 480000;
// 80000 samples is 5 s; a window that would cover no more than this after the hop is not started.
constexpr int64_t overlapSamples = 80000;

// Steady clock, so only differences between readings carry meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A null extractor is rejected as well, and the message then reports 0 bands.
CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    if (!melExtractor_ || melExtractor_->config().nMels != cfg::numMelBins) {
        throw CohereAsrError::invalidInput("The encoder takes 128 mel bands; the extractor makes " +
                                           std::to_string(melExtractor_ ? melExtractor_->config().nMels : 0));
    }
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, const DecoderVariant& decoderVariant,
                                                        ml::ComputeUnits computeUnits) {
    const ml::ModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / decoderVariant.compiledFileName();
    std::error_code ignored;
    // Only the decoder path is checked up front, so the error names the variant; the encoder path
    // gets no such check.
    if (!fs::exists(decoderPath, ignored)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            decoderVariant.rawValue() + ").");
    }
    LoadedModels models;
    models.decoderVariant = decoderVariant;
    coherePipelineLogger().info("Loading encoder from " + encoderPath.string());
    models.encoder = ml::Model::load(encoderPath, configuration);
    coherePipelineLogger().info("Loading decoder from " + decoderPath.string());
    models.decoder = ml::Model::load(decoderPath, configuration);
    // A decoder with no input named k_cache_0 is refused at load time rather than partway through
    // decoding.
    if (!models.decoder->description().input("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    // The vocabulary is read last, so a bad vocab.json fails only after both models have loaded.
    models.vocabulary = loadVocabulary(vocabDir);
    return models;
}

// Scales the real mel frames onto the encoder sequence, rounding up; for example featureLength
// 1000 gives ceil(1000 * 438 / 3500) = ceil(125.14) = 126, and a full 3500 gives 438.
int64_t CoherePipeline::encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrameCount,
                                           int64_t encoderFrameCount) {
    // With no mel frames the ratio is undefined; this expression is then 1 whatever encoderSeqLen
    // is.
    if (melFrameCount <= 0) return std::max<int64_t>(1, std::min<int64_t>(encoderSeqLen, 1));
    const double scaled = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrameCount) /
                                    static_cast<double>(melFrameCount));
    // Clamped in double first: the cast is then always defined.
    const double bounded = std::clamp(scaled, -1.0, static_cast<double>(std::max<int64_t>(encoderSeqLen, 1)));
    // The result is at least 1 and at most encoderSeqLen, so the cross-attention mask always
    // leaves one frame open.
    return std::max<int64_t>(1, std::min(encoderSeqLen, static_cast<int64_t>(bounded)));
}

std::pair<ml::MultiArray, int64_t> CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                              int64_t featureLength, const ml::Model& encoder) {
    // Copies exactly melFrames floats from each band, so paddedMel needs numMelBins rows of at
    // least 3500 values each.
    const ml::MultiArray features({1, cfg::numMelBins, melFrames}, ml::DataType::float32);
    for (int64_t band = 0; band < cfg::numMelBins; ++band) {
        const auto& row = paddedMel[static_cast<std::size_t>(band)];
        std::memcpy(features.data<float>() + band * melFrames, row.data(), static_cast<std::size_t>(melFrames) * sizeof(float));
    }
    const ml::MultiArray length({1}, ml::DataType::int32);
    // feature_length tells the encoder how many of the 3500 frames are real rather than padding.
    length.data<int32_t>()[0] = static_cast<int32_t>(featureLength);
    const ml::FeatureProvider out =
        encoder.prediction(ml::FeatureProvider{{"input_features", features}, {"feature_length", length}});
    const ml::MultiArray hidden = out.multiArray("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // An empty array may still claim any sequence length; the masks are sized by it.
    if (hidden.shape().size() < 2 || hidden.shape()[1] < 1 || hidden.count() < 1) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has shape " +
                                             ml::describeShape(hidden.shape()) + ", expected [1, S, …]");
    }
    // The valid count comes from the fixed 3500:438 ratio, capped at the sequence length the model
    // actually returned.
    return {hidden, encoderValidFrames(featureLength, hidden.shape()[1], melFrames, encoderFrames)};
}

CoherePipeline::Window CoherePipeline::transcribeWindow(std::span<const float> audio, const LoadedModels& models,
                                                        const cfg::Language& language, int64_t maxNewTokens,
                                                        float repetitionPenalty, int64_t noRepeatNgram) const {
    CohereMelSpectrogram::Output features = melExtractor_->compute(audio);
    const auto [mel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, melFrames);
    // Rejected before the encoder runs; an empty range from windowRanges ends up here.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    Window window;
    const double encoderStart = now();
    const auto [hidden, validFrames] = runEncoder(mel, featureLength, *models.encoder);
    const double decoderStart = now();
    window.encoderSeconds = decoderStart - encoderStart;
    // The decoder variant alone decides whether a static self-attention mask is used.
    window.tokens = decodeCacheExternal(hidden, validFrames, language, maxNewTokens, repetitionPenalty, noRepeatNgram,
                                        *models.decoder, models.decoderVariant.usesStaticSelfMask());
    window.decoderSeconds = now() - decoderStart;
    return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               const cfg::Language& language, int64_t maxNewTokens,
                                                               float repetitionPenalty, int64_t noRepeatNgram) const {
    // Every call takes the windowed path; audio within one window gives a single range and a
    // single merge.
    return transcribeLong(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
}

// Worked example for 70 s of audio: [0,35) ends before 70, so the next start is 30; [30,65) still
// ends short, so the next start is 60. That last range covers 10 s, which is over 5 s, so [60,70)
// is added, and since 60 + 35 passes 70 the loop stops. Zero samples still give one empty range
// [0,0).
std::vector<std::pair<int64_t, int64_t>> CoherePipeline::windowRanges(int64_t sampleCount) {
    const int64_t n = std::max<int64_t>(sampleCount, 0);
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (int64_t start = 0;;) {
        windows.emplace_back(start, std::min(n, start + cfg::maxSamples));
        // This window already reaches the end of the audio.
        if (start + cfg::maxSamples >= n) break;
        const int64_t next = start + hopSamples;
        // A later window that would end with at most 5 s of its own is skipped; the current window
        // already holds those samples.
        if (next >= n || std::min(n, next + cfg::maxSamples) - next <= overlapSamples) break;
        start = next;
    }
    return windows;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   const cfg::Language& language, int64_t maxNewTokens,
                                                                   float repetitionPenalty, int64_t noRepeatNgram) const {
    if (!models.encoder || !models.decoder) {
        throw CohereAsrError::invalidInput("The encoder and decoder are not loaded");
    }
    const double start = now();
    TranscriptionResult result;
    for (const auto& [from, to] : windowRanges(static_cast<int64_t>(audio.size()))) {
        const Window window =
            transcribeWindow(audio.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)), models,
                             language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        // The first window merges against an empty prefix; 32 and 4 are passed unchanged to the
        // shared run-based merge.
        result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, 32, 4);
        result.encoderSeconds += window.encoderSeconds;
        result.decoderSeconds += window.decoderSeconds;
    }
    // Text is built only from the merged ids, so byte-fallback runs that cross a window seam are
    // repaired as one.
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = now() - start;
    return result;
}

std::vector<int64_t> CoherePipeline::mergeTokenStreams(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                                       int64_t windowTokens, int64_t minMatch) {
    return mergeTokenStreamsAtRun(prefix, suffix, windowTokens, minMatch);
}

}  // namespace vocalith
