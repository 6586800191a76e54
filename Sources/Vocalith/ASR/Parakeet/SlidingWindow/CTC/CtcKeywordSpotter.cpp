/*
 * Turns 16 kHz audio into per-frame CTC log-probabilities with two staged models. A
 * mel-spectrogram model feeds an encoder, and the encoder's CTC head output is log-softmaxed with
 * a temperature, after which a blank bias is subtracted. computeWithStagedModels handles one
 * window of at most maxModelSamples and drops frames that lie past the real audio.
 * computeLogProbsChunked splits longer audio into windows overlapping by chunkOverlapSamples.
 * Where windows overlap, it averages their frames in probability space and joins everything into
 * one matrix.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/ML/ModelDescription.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/LogitRows.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

constexpr float kCtcKeywordSpotterMinusInfinity = -std::numeric_limits<float>::infinity();
// Subtracting ln 2 turns the log of a sum of two probabilities into the log of their mean.
constexpr float kLn2 = 0.6931472f;
// 256 MiB of logits: a thousand times what a window of the auxiliary models gives.
constexpr int64_t maxOutputElements = int64_t{1} << 26;

// The int32 cast truncates larger values. The encoder path checks the range first, and audio
// lengths never exceed maxModelSamples.
ml::MultiArray int32Scalar(int64_t value) {
    ml::MultiArray array({1}, ml::DataType::int32);
    array.data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

// The log of the mean of two probabilities given as log-probabilities.
float logMeanExp(float a, float b) {
    // Shifting by the larger value keeps exp from overflowing. When both inputs are minus
    // infinity, the early return avoids a NaN from inf minus inf. For example, a = b = -1 gives -1
    // + ln 2 - ln 2 = -1.
    const float m = std::max(a, b);
    if (m == kCtcKeywordSpotterMinusInfinity) return kCtcKeywordSpotterMinusInfinity;
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - kLn2;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, int64_t blankId)
    : logger_("CtcKeywordSpotter"), models_(std::move(models)), blankId_(blankId) {}

// The row is taken by value, so the caller's copy is untouched. Subtracting the maximum before exp
// keeps the sum finite, and the returned entries are log-probabilities whose exponentials sum to
// 1. A temperature above 1 flattens the distribution.
std::vector<float> CtcKeywordSpotter::logSoftmax(std::vector<float> row, float temperature) {
    if (row.empty()) return row;
    if (temperature != 1.0f) {
        for (float& value : row) value /= temperature;
    }
    const float maximum = *std::max_element(row.begin(), row.end());
    float sum = 0;
    for (const float value : row) sum += std::exp(value - maximum);
    const float logSum = std::log(sum);
    for (float& value : row) value = value - maximum - logSum;
    return row;
}

// The bias is applied after normalisation, so a biased row no longer sums to probability 1. A zero
// bias, a negative blankId or an out-of-range blankId leaves the row unchanged.
void CtcKeywordSpotter::applyBlankBias(std::vector<float>& row, int64_t blankId, float blankBias) {
    if (blankBias != 0.0f && blankId >= 0 && static_cast<size_t>(blankId) < row.size()) {
        row[static_cast<size_t>(blankId)] -= blankBias;
    }
}

// Applies the same per-row steps as makeLogProbs to logits that are already split into rows.
std::vector<std::vector<float>> CtcKeywordSpotter::applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                                   int64_t blankId, float temperature, float blankBias) {
    std::vector<std::vector<float>> result;
    result.reserve(rawLogits.size());
    for (const auto& row : rawLogits) {
        auto normalised = logSoftmax(row, temperature);
        applyBlankBias(normalised, blankId, blankBias);
        result.push_back(std::move(normalised));
    }
    return result;
}

// The array always has maxModelSamples entries, but only the first min(count, maxModelSamples) are
// written. Its shape and type follow the mel model's "audio" input: rank 2 gives [1, N] and
// float16 gets converted samples. Without an "audio" description it stays rank 1 float32. The
// written count becomes audio_length.
std::pair<ml::MultiArray, int64_t> CtcKeywordSpotter::prepareAudioArray(const float* samples, int64_t count) const {
    const int64_t written = std::min(count, maxModelSamples);
    ml::Shape shape{maxModelSamples};
    ml::DataType dataType = ml::DataType::float32;
    if (const auto* input = models_.melSpectrogram->description().input("audio")) {
        if (input->shape.size() == 2) shape = {1, maxModelSamples};
        if (input->dataType == ml::DataType::float16) dataType = ml::DataType::float16;
    }
    ml::MultiArray array(shape, dataType);
    if (dataType == ml::DataType::float16) {
        auto* data = array.data<_Float16>();
        for (int64_t i = 0; i < written; ++i) data[i] = static_cast<_Float16>(samples[i]);
    } else {
        std::copy(samples, samples + written, array.data<float>());
    }
    if (debugMode_) logger_.debug("CTC audio input: " + std::to_string(written) + " samples written");
    return {array, written};
}

ml::FeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const ml::MultiArray& array, int64_t length) const {
    return ml::FeatureProvider{{"audio", array}, {"audio_length", int32Scalar(length)}};
}

ml::FeatureProvider CtcKeywordSpotter::makeEncoderInput(const ml::MultiArray& melFeatures,
                                                        std::optional<int64_t> melLength) const {
    const auto& shape = melFeatures.shape();
    // Without a reported length, the last dimension of the features is used. The int32 range check
    // is needed because int32Scalar casts.
    const int64_t length = melLength.value_or(shape.empty() ? 0 : shape.back());
    if (length < 1 || length > std::numeric_limits<int32_t>::max()) {
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    }
    ml::FeatureProvider::Dictionary features{{"melspectrogram_features", melFeatures},
                                             {"mel_length", int32Scalar(length)}};
    // The extra "input_1" array holding 1 is added when allocation succeeds. On bad_alloc the
    // features go ahead without it.
    try {
        ml::MultiArray one({1, 1, 1, 1}, ml::DataType::float16);
        one.data<_Float16>()[0] = static_cast<_Float16>(1.0f);
        features.emplace("input_1", one);
    } catch (const std::bad_alloc&) {
        // The encoder runs without it.
    }
    return ml::FeatureProvider(std::move(features));
}

std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const ml::MultiArray& output, float temperature,
                                                                float blankBias) const {
    const auto& shape = output.shape();
    // Rank 3 is read as [batch, T, V] and rank 4 as [batch, V, ?, T]. Only batch entry 0 is read.
    if (shape.size() != 3 && shape.size() != 4) {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::describeShape(shape));
    }
    const bool rank3 = shape.size() == 3;
    const int64_t frames = rank3 ? shape[1] : shape[3];
    const int64_t vocabulary = rank3 ? shape[2] : shape[1];
    std::vector<std::vector<float>> rows;
    // Any empty dimension gives no rows rather than an error.
    if (frames < 1 || vocabulary < 1 || shape[0] < 1 || (!rank3 && shape[2] < 1)) return rows;
    // A window holds fewer frames than samples; past that, or past any vocabulary a CTC head has, the
    // output is not logits of this audio (a broadcast view may claim any size over little storage).
    if (frames > maxModelSamples || vocabulary > maxOutputElements / frames) {
        throw ASRError::processingFailed("Unexpected CTC output shape: " + ml::describeShape(shape));
    }

    // Value (t, v) at [0, t, v] or [0, v, 0, t].
    const auto& strides = output.strides();
    // The frame and vocabulary strides are taken from whichever axes hold T and V in this layout.
    const LogitRows logits(output, frames, vocabulary, rank3 ? strides[1] : strides[3], rank3 ? strides[2] : strides[1]);
    rows.reserve(static_cast<size_t>(frames));
    for (size_t t = 0; t < logits.frames(); ++t) {
        auto row = logSoftmax(logits.row(t), temperature);
        applyBlankBias(row, blankId_, blankBias);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<float>> CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                                int64_t audioSampleCount) const {
    // A short input still runs a full window, so frames past the real audio are dropped. For
    // example, a window of 1875 frames gives 128 samples per frame, and 16000 samples keep
    // ceil(125) = 125 frames. At least one frame is always kept.
    if (logProbs.empty() || audioSampleCount >= maxModelSamples) return logProbs;
    const double frames = static_cast<double>(logProbs.size());
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / frames;
    const double validFrames = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
    const auto kept = static_cast<size_t>(std::max(1.0, std::min(frames, validFrames)));
    if (debugMode_) logger_.debug("CTC frames trimmed to " + std::to_string(kept) + " of " + std::to_string(logProbs.size()));
    logProbs.resize(kept);
    return logProbs;
}

CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const float* samples, int64_t count) const {
    if (!models_.melSpectrogram || !models_.encoder) throw ASRError::processingFailed("CTC models are not loaded");
    const auto [audio, written] = prepareAudioArray(samples, count);
    const ml::PredictionOptions options;
    const auto melOutput = models_.melSpectrogram->prediction(makeAudioFeatureProvider(audio, written), options);
    const auto melFeatures = melOutput.multiArray("melspectrogram_features");
    if (!melFeatures) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    std::optional<int64_t> melLength;
    // A mel_length reported by the model wins over the last feature dimension. A non-finite value
    // becomes 0, which makeEncoderInput then rejects.
    if (const auto length = melOutput.multiArray("mel_length"); length && length.count() > 0) {
        const double value = length.value(int64_t{0});
        // A non-finite or absurd length is refused below rather than cast.
        melLength = std::isfinite(value) && std::fabs(value) < 1e15 ? static_cast<int64_t>(value) : int64_t{0};
    } else if (!melFeatures.shape().empty()) {
        melLength = melFeatures.shape().back();
    }
    // For rank-4 features, dimension 2 overrides any reported length.
    if (melFeatures.shape().size() == 4) melLength = melFeatures.shape()[2];
    if (debugMode_) logger_.debug("CTC mel features " + ml::describeShape(melFeatures.shape()));

    const auto encoderOutput = models_.encoder->prediction(makeEncoderInput(melFeatures, melLength), options);
    // The raw head output is preferred; ctc_head_output is the fallback.
    auto ctc = encoderOutput.multiArray("ctc_head_raw_output");
    if (!ctc) ctc = encoderOutput.multiArray("ctc_head_output");
    if (!ctc) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    if (debugMode_) logger_.debug("CTC head output " + ml::describeShape(ctc.shape()));

    CtcLogProbResult result;
    result.logProbs = trimLogProbs(makeLogProbs(ctc, temperature_, blankBias_), written);
    result.totalFrames = static_cast<int64_t>(result.logProbs.size());
    result.audioSamplesUsed = written;
    // The frame duration uses the written samples and the kept frames. For example, 16000 samples
    // over 125 frames at 16000 Hz gives 0.008 s.
    result.frameDuration = result.totalFrames == 0
                               ? 0.0
                               : static_cast<double>(written) / static_cast<double>(result.totalFrames) / sampleRate;
    return result;
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(const std::vector<float>& audioSamples) const {
    const int64_t total = static_cast<int64_t>(audioSamples.size());
    // Windows start 208000 samples apart. For example, 500000 samples give [0,240000),
    // [208000,448000) and [416000,500000), and the loop stops once a window reaches the end.
    const int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<std::pair<int64_t, int64_t>> windows;
    for (int64_t start = 0; start < total; start += stride) {
        windows.emplace_back(start, std::min(total, start + maxModelSamples));
        if (start + maxModelSamples >= total) break;
    }
    if (debugMode_) logger_.debug("CTC window plan: " + std::to_string(windows.size()) + " windows");

    std::vector<CtcLogProbResult> results;
    results.reserve(windows.size());
    for (const auto& [start, end] : windows) {
        results.push_back(computeWithStagedModels(audioSamples.data() + start, end - start));
    }
    // If the first window has no frames or no positive frame duration, an empty result is
    // returned.
    if (results.empty() || !(results.front().frameDuration > 0)) return {};

    const double frameDuration = results.front().frameDuration;
    // The overlap is 2 s divided by the first window's frame duration; at 0.08 s per frame that is
    // 25 frames. The cap keeps the cast to size_t in range.
    const double overlap = static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration;
    const auto overlapFrames = static_cast<size_t>(std::min(overlap, 1e12));

    std::vector<std::vector<float>> joined;
    for (size_t index = 0; index < results.size(); ++index) {
        auto& rows = results[index].logProbs;
        if (rows.empty()) continue;
        if (index == 0) {
            joined = std::move(rows);
            continue;
        }
        // The last `averaged` joined frames are merged with this window's first rows via
        // logMeanExp. Each merged row takes the shorter of the two widths. Rows past `shared` are
        // appended, and a window no longer than the overlap adds no new frames.
        const size_t shared = std::min(joined.size(), overlapFrames);
        const size_t averaged = std::min(shared, rows.size());
        const size_t first = joined.size() - averaged;
        for (size_t k = 0; k < averaged; ++k) {
            auto& row = joined[first + k];
            const size_t width = std::min(row.size(), rows[k].size());
            std::vector<float> mean(width);
            for (size_t v = 0; v < width; ++v) mean[v] = logMeanExp(row[v], rows[k][v]);
            row = std::move(mean);
        }
        if (shared < rows.size()) {
            joined.insert(joined.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(shared)),
                          std::make_move_iterator(rows.end()));
        }
        if (debugMode_) logger_.debug("CTC window " + std::to_string(index) + " joined; " + std::to_string(joined.size()) + " frames");
    }

    CtcLogProbResult result;
    result.totalFrames = static_cast<int64_t>(joined.size());
    result.logProbs = std::move(joined);
    result.frameDuration = frameDuration;
    result.audioSamplesUsed = total;
    return result;
}

}  // namespace vocalith
