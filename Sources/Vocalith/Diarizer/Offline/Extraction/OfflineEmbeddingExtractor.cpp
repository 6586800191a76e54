/*
 * Turns audio into speaker embeddings with two models: a window of samples goes to the filter-bank
 * model, and its features, with one weight per model frame, go to the embedding model. The
 * constructor reads both model descriptions once, fails on any missing input or output, and fixes
 * the input shapes, the sample and frame counts and the batch cap that later calls depend on. Each
 * filter-bank result is re-centred on its voiced frames before use. embedSpan runs the whole path
 * for a single span: it cuts the samples, tiles them to a full window, makes features, and then
 * computes the embedding with every frame weighted 1.
 */
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/SilenceAwareFbank.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Renders a shape as its entries joined by "×", such as "1×1×589", for log text only.
std::string joined(const ml::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// Reads the fallback at `index`, or its last entry once `index` runs past the end, and never
// returns less than 1; an empty fallback gives 1.
int64_t fallbackEntry(const ml::Shape& fallback, std::size_t index) {
    if (fallback.empty()) return 1;
    return std::max<int64_t>(1, index < fallback.size() ? fallback[index] : fallback.back());
}

// Returns `dimensions` ones with the last entry replaced, so onesThen(3, 80) is [1, 1, 80];
// callers pass at least 2 dimensions, since back() on an empty shape is undefined.
ml::Shape onesThen(int64_t dimensions, int64_t last) {
    ml::Shape shape(static_cast<std::size_t>(dimensions), 1);
    shape.back() = last;
    return shape;
}

// Copies up to `count` floats into the start of an aligned array, following its strides.
void fillLeading(const ml::MultiArray& array, const float* values, int64_t count) {
    // The array's own element count caps the copy, so a longer source cannot overrun it; a zero or
    // negative count writes nothing.
    count = std::min(count, array.count());
    if (count <= 0) return;
    // Contiguous storage takes one bulk copy; strided storage is written element by element
    // through logical indices so any row padding is skipped.
    if (array.isContiguous()) {
        std::memcpy(array.data<float>(), values, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (int64_t i = 0; i < count; ++i) array.setValue(i, values[i]);
}

// Entries [index, index + rows) of an array's first axis, as an array of their own.
ml::MultiArray firstAxisRange(const ml::MultiArray& array, int64_t index, int64_t rows) {
    // Asking for the whole first axis returns the array itself, with no view built.
    if (index == 0 && array.shape().front() == rows) return array;
    ml::Shape shape = array.shape();
    shape.front() = rows;
    // The view shares storage, so writes through it reach the source array; the offset is `index`
    // steps of the first-axis stride.
    return array.view(index * array.strides().front(), std::move(shape), array.strides());
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ModelPtr fbankModel, ModelPtr embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Logs the message and returns the error for the caller to throw, so every check reports the
    // same way.
    const auto fail = [this](const std::string& message) {
        logger_.error(message);
        return OfflineDiarizationError::processingFailed(message);
    };
    if (!fbankModel_ || !embeddingModel_) throw fail("Offline embedding models are not loaded");
    const auto& fbank = fbankModel_->description();
    const auto& embedding = embeddingModel_->description();

    const auto* audio = fbank.input(fbankInputName_);
    if (!audio) throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    // The model's own count, if it declares one, is clamped to [1, window]: a declared [1, 1,
    // 80000] with a window of 160000 samples gives 80000, and an open description falls back to
    // the full window.
    audioSampleCount_ = std::max<int64_t>(1, std::min(resolveElementCount(audio, windowSamples()), windowSamples()));
    // At least three axes, all ones except the sample count last, stand in for any axis the
    // description leaves open.
    fbankInputShape_ = sanitizedShape(*audio, onesThen(std::max<int64_t>(3, dimensionHint(*audio)), audioSampleCount_));
    if (!fbank.output(fbankOutputName_)) throw fail("FBANK model missing `fbank_features` multiarray output");
    if (!embedding.input(fbankFeatureName_)) throw fail("Embedding model missing `fbank_features` multiarray input");
    const auto* weights = embedding.input(weightInputName_);
    if (!weights) throw fail("Embedding model missing `weights` multiarray input");
    // An undeclared weight length falls back to 589 frames.
    weightFrameCount_ = std::max<int64_t>(1, resolveElementCount(weights, 589));
    weightInputShape_ =
        sanitizedShape(*weights, onesThen(std::max<int64_t>(2, dimensionHint(*weights)), weightFrameCount_));
    // The configured batch size is clamped to [1, 32]: 0 becomes 1 and 64 becomes 32.
    modelBatchLimit_ = std::min<int64_t>(32, std::max<int64_t>(1, config_.embedding.batchSize));
    if (!embedding.output(embeddingOutputName_)) throw fail("Embedding model missing `embedding` multiarray output");

    logger_.debug("Offline embedding configured with FBANK input " + fbankInputName_ + "[" + joined(fbankInputShape_) +
                  "] → " + fbankOutputName_ + "; embedding consumes " + fbankFeatureName_ + " + " + weightInputName_ +
                  "[" + joined(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                  "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=" + embeddingOutputName_);
}

int64_t OfflineEmbeddingExtractor::windowSamples() const { return config_.samplesPerWindow(); }

// Takes the last axis when it is fixed, else the one before it, else the fallback; a null or
// shapeless description also gives the fallback.
int64_t OfflineEmbeddingExtractor::resolveElementCount(const ml::FeatureDescription* constraint, int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Gives the rank from the first enumerated shape, else the fixed shape, else the number of ranged
// axes, and 0 when none is declared.
int64_t OfflineEmbeddingExtractor::dimensionHint(const ml::FeatureDescription& constraint) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty()) {
        return static_cast<int64_t>(constraint.enumeratedShapes.front().size());
    }
    if (!constraint.shape.empty()) return static_cast<int64_t>(constraint.shape.size());
    return static_cast<int64_t>(constraint.shapeRange.size());
}

// Uses the first enumerated shape, then the fixed shape, then each range's lower bound, and falls
// back entry by entry for anything that is not at least 1.
ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const ml::FeatureDescription& constraint, const ml::Shape& fallback) {
    if (!constraint.enumeratedShapes.empty() && !constraint.enumeratedShapes.front().empty()) {
        return sanitizedShape(constraint.enumeratedShapes.front(), fallback);
    }
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    if (!constraint.shapeRange.empty()) {
        ml::Shape shape;
        for (std::size_t i = 0; i < constraint.shapeRange.size(); ++i) {
            const int64_t lower = constraint.shapeRange[i].lower;
            shape.push_back(std::max<int64_t>(1, lower >= 1 ? lower : fallbackEntry(fallback, i)));
        }
        return shape;
    }
    return sanitizedShape(ml::Shape{}, fallback);
}

ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const ml::Shape& shape, const ml::Shape& fallback) {
    if (shape.empty()) {
        ml::Shape result;
        for (std::size_t i = 0; i < fallback.size(); ++i) result.push_back(fallbackEntry(fallback, i));
        return result;
    }
    ml::Shape result;
    // Each open entry takes the fallback at that position: [1, -1, 0] with fallback [1, 1, 589]
    // becomes [1, 1, 589]; a shape longer than its fallback reuses the fallback's last entry.
    for (std::size_t i = 0; i < shape.size(); ++i) result.push_back(shape[i] >= 1 ? shape[i] : fallbackEntry(fallback, i));
    return result;
}

// Repeats the span from the start until `length` values are filled, cutting the last copy short:
// [a, b, c] at length 7 gives a b c a b c a. An empty span leaves all zeros, and a negative length
// gives an empty window.
std::vector<float> OfflineEmbeddingExtractor::tiledWindow(const std::vector<float>& span, int64_t length) {
    std::vector<float> window(static_cast<std::size_t>(std::max<int64_t>(0, length)), 0.0f);
    if (span.empty()) return window;
    for (std::size_t i = 0; i < window.size(); i += span.size()) {
        std::copy_n(span.begin(), std::min(span.size(), window.size() - i), window.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return window;
}

void OfflineEmbeddingExtractor::recenterOnSignal(const ml::MultiArray& features, const ml::MultiArray& audio) {
    if (!features || !audio || features.dataType() != ml::DataType::float32 ||
        audio.dataType() != ml::DataType::float32 || features.shape().size() != 4) {
        return;
    }
    // An output without a batch entry or channel still names rows and frames, but has no storage for them.
    if (features.count() < 1) return;
    // Only the leading batch and channel entry is adjusted; rows and frames are reached through
    // their strides, so padded layouts work.
    const int64_t rows = features.shape()[2], frames = features.shape()[3];
    const int64_t rowStride = features.strides()[2], frameStride = features.strides()[3];
    std::vector<float> copied;
    std::span<const float> samples;
    // Strided audio is copied out once so the silence check always reads one flat run of samples.
    if (audio.isContiguous()) {
        samples = {audio.data<float>(), static_cast<std::size_t>(audio.count())};
    } else {
        copied = audio.toFloats();
        samples = copied;
    }
    const auto silent = SilenceAwareFbank::silentFrames(samples, frames);
    std::vector<int64_t> signal;
    for (int64_t f = 0; f < frames; ++f) {
        if (!silent[static_cast<std::size_t>(f)]) signal.push_back(f);
    }
    // With no voiced frame there is no mean to take, and with no silent frame nothing changes, so
    // both cases leave the features untouched.
    if (signal.empty() || static_cast<int64_t>(signal.size()) == frames) return;
    float* data = features.data<float>();
    // Each row loses the mean of its voiced frames, silent ones included in the subtraction: a row
    // [2, 4, 6] with frame 0 silent has mean 5 and becomes [-3, -1, 1].
    for (int64_t r = 0; r < rows; ++r) {
        float* row = data + r * rowStride;
        float sum = 0;
        for (const int64_t f : signal) sum += row[f * frameStride];
        const float mean = sum / static_cast<float>(signal.size());
        for (int64_t f = 0; f < frames; ++f) row[f * frameStride] -= mean;
    }
}

// A batch axis other than 1, or any enumerated shapes, means no single fixed shape can be
// promised.
std::optional<ml::Shape> OfflineEmbeddingExtractor::fixedOutputShape(const ml::Model& model, const std::string& name,
                                                                     int64_t batch) {
    const auto* output = model.description().output(name);
    if (!output || output->shape.empty() || output->shape.front() != 1 || !output->enumeratedShapes.empty()) {
        return std::nullopt;
    }
    // The first axis is skipped because it is the batch axis to be replaced; every other range
    // must be closed with equal bounds.
    for (std::size_t i = 1; i < output->shapeRange.size(); ++i) {
        const auto& range = output->shapeRange[i];
        if (!range.upper || range.lower != *range.upper) return std::nullopt;
    }
    ml::Shape shape = output->shape;
    shape.front() = batch;
    return shape;
}

ml::MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
    const auto array = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::float32);
    // At most the model's sample count is written, even when the chunk is longer.
    fillLeading(array, chunk, std::min(audioSampleCount_, length));
    return array;
}

void OfflineEmbeddingExtractor::fillWeightsInput(const ml::MultiArray& array, const std::vector<float>& weights) const {
    // The array is cleared first so a reused array keeps no weights from an earlier call past the
    // new ones.
    if (array.isContiguous()) std::fill_n(array.data<float>(), array.count(), 0.0f);
    else for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
    fillLeading(array, weights.data(), std::min<int64_t>(weightFrameCount_, static_cast<int64_t>(weights.size())));
}

ml::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    const auto array = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::DataType::float32);
    fillLeading(array, weights.data(), std::min<int64_t>(weightFrameCount_, static_cast<int64_t>(weights.size())));
    return array;
}

std::vector<ml::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const ml::MultiArray& windows, int64_t count,
                                                                   const ml::MultiArray& features) const {
    std::vector<ml::MultiArray> result;
    if (count <= 0) return result;
    result.reserve(static_cast<std::size_t>(count));
    const auto missing = [this](int64_t index) {
        return OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName_ +
                                                         " output at batch index " + std::to_string(index));
    };
    const auto* input = fbankModel_->description().input(fbankInputName_);
    // Without a preferred limit from the model the whole count is tried at once; the limit is
    // never below 1.
    const int64_t limit = std::max<int64_t>(1, fbankModel_->preferredBatchLimit().value_or(count));
    for (int64_t index = 0; index < count;) {
        // A stack of windows in one call where the model takes it, else one window a call.
        int64_t rows = std::min(limit, count - index);
        if (rows > 1) {
            ml::Shape shape = windows.shape();
            shape.front() = rows;
            // A stack the input description refuses drops back to one window a call for this step;
            // the next step checks again.
            if (!input || !input->allowsShape(shape)) rows = 1;
        }
        const ml::MultiArray batch = firstAxisRange(windows, index, rows);
        ml::PredictionOptions options;
        // When `features` is given, the model writes straight into the matching rows of it.
        if (features) options.setOutputBackings({{fbankOutputName_, firstAxisRange(features, index, rows)}});
        const auto output = fbankModel_->prediction(ZeroCopyDiarizerFeatureProvider({{fbankInputName_, batch}}), options);
        const auto array = output.multiArray(fbankOutputName_);
        if (!array) throw missing(index);
        // A stacked call must return exactly one output per window; with ten windows and a limit
        // of 4 the steps are 4, 4 and 2, each checked.
        if (rows > 1) {
            const int64_t produced = array.shape().empty() ? 1 : array.shape().front();
            if (produced != rows) {
                throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(produced) +
                                                                " outputs for " + std::to_string(rows) + " inputs");
            }
        }
        for (int64_t i = 0; i < rows; ++i) {
            // Each window gets its own single-entry view and is re-centred against its own audio
            // row, so silence in one window does not affect another.
            result.push_back(rows > 1 ? firstAxisRange(array, i, 1) : array);
            recenterOnSignal(result.back(), firstAxisRange(batch, i, 1));
        }
        index += rows;
    }
    return result;
}

ml::MultiArray OfflineEmbeddingExtractor::runFbankModel(const ml::MultiArray& audioArray) const {
    // Treats the array as a stack of one window.
    const auto features = runFbankBatch(audioArray, 1);
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const ml::MultiArray& weightsArray,
                                                                const ml::PredictionOptions& options) const {
    const auto output = embeddingModel_->prediction(
        ZeroCopyDiarizerFeatureProvider({{fbankFeatureName_, fbankFeatures}, {weightInputName_, weightsArray}}), options);
    const auto embedding = output.multiArray(embeddingOutputName_);
    // An int32 output is rejected as if it were missing, since only floating values are read as an
    // embedding.
    if (!embedding || embedding.dataType() == ml::DataType::int32) {
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName_ + " output");
    }
    // A non-finite embedding is kept: clustering leaves it out of training, so one bad window does not
    // cost the whole recording.
    return embedding.toFloats();
}

std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const double rate = static_cast<double>(config_.segmentation.sampleRate);
    // Seconds become samples by rounding at the configured rate: at 16000 Hz, [1.5 s, 2.0 s) is
    // samples 24000 to 32000, a count of 8000, also capped to one window and to the source's end.
    const int64_t start = std::max<int64_t>(0, truncatedToInt64(std::round(startSeconds * rate)));
    const int64_t end = std::min(audioSource.sampleCount(), truncatedToInt64(std::round(endSeconds * rate)));
    const int64_t count = std::min(end - start, windowSamples());
    if (count < 1) {
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + shortestDecimal(startSeconds) +
                                                        "s, " + shortestDecimal(endSeconds) + "s)");
    }
    std::vector<float> span(static_cast<std::size_t>(count));
    audioSource.copySamples(span.data(), start, count);
    // Short spans are repeated to fill the window, so an 8000-sample span fills an 80000-sample
    // window ten times.
    const auto window = tiledWindow(span, windowSamples());
    const auto features = runFbankModel(prepareFbankInput(window.data(), static_cast<int64_t>(window.size())));
    // Every model frame gets weight 1, so the whole tiled window counts equally.
    return runEmbeddingModel(features, prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 1.0f)));
}

}  // namespace vocalith
