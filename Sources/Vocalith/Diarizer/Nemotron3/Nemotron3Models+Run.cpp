/*
 * Runs one diarization chunk through the platform ML model in one of two ways. run passes the mel
 * chunk, speaker cache and FIFO, with their lengths, straight to the model, then reads back
 * predictions and pre-encode embeddings. runSplit does the pre-encode projection on the CPU with
 * Eigen, packs cache, FIFO and projected rows into one tensor with an attention bias and output
 * mask, and takes only predictions from the model. Both reuse input arrays and output backings
 * built once in the constructor and reached through arrays_, so every call overwrites the same
 * buffers. predictTimed splits each call's time into input preparation, prediction and readback.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include <Eigen/Core>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

// Each name is both the model output read back and the key its output backing is registered under,
// so the two must match.
constexpr const char* predsName = "speaker_preds";
constexpr const char* hiresName = "speaker_preds_10ms";
constexpr const char* embsName = "chunk_pre_encode_embs";
// Eight mel frames of 128 values are stacked into one projection input row, whatever the configuration.
constexpr std::int64_t projectionInputs = 1024;

const AppLogger& runLogger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

using RunClock = Nemotron3Models::Clock;
double runSecondsSince(RunClock::time_point start) { return std::chrono::duration<double>(RunClock::now() - start).count(); }

// Model length inputs are int32, so a negative or larger value throws invalidState rather than
// wrapping.
std::int32_t int32Length(std::int64_t value, const char* what) {
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
        throw Nemotron3Error::invalidState(std::string(what) + " " + std::to_string(value) + " does not fit the model");
    }
    return static_cast<std::int32_t>(value);
}

// The data type the model declares for an output; Float16 when it declares none.
ml::DataType declaredType(const ml::Model& model, const std::string& name) {
    for (const auto& output : model.description().outputs) {
        if (output.name == name) return output.dataType;
    }
    return ml::DataType::float16;
}

}  // namespace

// Buffers allocated once and refilled on every run, so a chunk allocates no model arrays.
struct Nemotron3Models::Arrays {
    ANEMemoryOptimizer memoryOptimizer;
    ml::MultiArray chunkArray, chunkLengthArray, spkcacheArray, spkcacheLengthArray, fifoArray, fifoLengthArray;
    ml::MultiArray packedArray, attnBiasArray, outputMaskArray;  // split graph only
    ml::MultiArray predsBacking, hiresBacking, embsBacking;
    ml::PredictionOptions predictionOptions;
};

// Shapes come from the configuration: the chunk array holds chunkMelFrames by melFeatures, and
// cache and FIFO hold spkcacheLen and fifoLen rows of preEncoderDims. The packed, bias and mask
// arrays exist only for the split graph. Outputs are registered as backings in the model's
// declared type. Embeddings get a backing only for the full graph, because runSplit computes them
// itself.
Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<ml::Model> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)), arrays_(std::make_shared<Arrays>()), silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)), compilationDuration_(compilationDuration) {
    auto& a = *arrays_;
    const std::int64_t E = config.chunkEncFrames();
    const std::int64_t P = config.packedFrames();
    const std::int64_t D = config.preEncoderDims;
    a.chunkArray = a.memoryOptimizer.createAlignedArray({1, config.chunkMelFrames(), config.melFeatures},
                                                        ml::DataType::float32);
    a.spkcacheArray = a.memoryOptimizer.createAlignedArray({1, config.spkcacheLen, D}, ml::DataType::float32);
    a.fifoArray = a.memoryOptimizer.createAlignedArray({1, config.fifoLen, D}, ml::DataType::float32);
    a.chunkLengthArray = a.memoryOptimizer.createAlignedArray({1}, ml::DataType::int32);
    a.spkcacheLengthArray = a.memoryOptimizer.createAlignedArray({1}, ml::DataType::int32);
    a.fifoLengthArray = a.memoryOptimizer.createAlignedArray({1}, ml::DataType::int32);
    if (config.splitGraph) {
        a.packedArray = a.memoryOptimizer.createAlignedArray({1, P, D}, ml::DataType::float32);
        a.attnBiasArray = ml::MultiArray({1, 1, 1, P}, ml::DataType::float32);
        a.outputMaskArray = ml::MultiArray({1, P, 1}, ml::DataType::float32);
    }
    const auto backing = [&](const char* name, ml::Shape shape) {
        // Without a model there is no description to ask, so backings default to Float16.
        return ml::MultiArray(std::move(shape), model_ ? declaredType(*model_, name) : ml::DataType::float16);
    };
    a.predsBacking = backing(predsName, {1, P, config.numSpeakers});
    a.hiresBacking = backing(hiresName, {1, P * config.upsampleFactor, config.numSpeakers});
    std::map<std::string, ml::MultiArray, std::less<>> backings{{predsName, a.predsBacking},
                                                                {hiresName, a.hiresBacking}};
    if (!config.splitGraph) {
        a.embsBacking = backing(embsName, {1, E, D});
        backings.emplace(embsName, a.embsBacking);
    }
    a.predictionOptions.setOutputBackings(std::move(backings));
}

ml::FeatureProvider Nemotron3Models::predict(const ml::FeatureProvider& inputs) const {
    auto& options = arrays_->predictionOptions;
    try {
        return model_->prediction(inputs, options);
    } catch (const std::exception& error) {
        // With no backings left, the failure cannot be caused by them, so it is rethrown
        // unchanged.
        if (options.outputBackings().empty()) throw;
        runLogger().warning(std::string("Output backings rejected (") + error.what() + "); retrying without them");
        // Shared by every copy of the bundle, so later chunks run without backings too.
        options.setOutputBackings({});
        return model_->prediction(inputs, options);
    }
}

// The caller's start marks the beginning of input preparation. Start is reset after each phase, so
// the caller's final runSecondsSince measures readback alone.
ml::FeatureProvider Nemotron3Models::predictTimed(const ml::FeatureProvider& inputs, RunClock::time_point& start,
                                                  Output& out) const {
    out.inputPrepSeconds = runSecondsSince(start);
    start = RunClock::now();
    auto result = predict(inputs);
    out.predictSeconds = runSecondsSince(start);
    start = RunClock::now();
    return result;
}

// Uses the output in the result if present, else the backing registered under that name, else an
// empty array.
ml::MultiArray Nemotron3Models::output(const ml::FeatureProvider& result, const std::string& name) const {
    if (auto array = result.multiArray(name)) return array;
    const auto& backings = arrays_->predictionOptions.outputBackings();
    const auto backed = backings.find(name);
    return backed == backings.end() ? ml::MultiArray() : backed->second;
}

// An empty array gives an empty vector, so a missing predictions output gives empty predictions
// rather than an error.
std::vector<float> Nemotron3Models::floats(const ml::MultiArray& array) {
    return array ? array.toFloats() : std::vector<float>();
}

Nemotron3Models::Output Nemotron3Models::run(const std::vector<float>& chunk, std::int64_t chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) const {
    auto& a = *arrays_;
    auto start = RunClock::now();
    // Copies at most the array's element count, so a longer source vector is cut at the array's
    // size.
    const auto fill = [&](const std::vector<float>& source, const ml::MultiArray& array) {
        const auto count = std::min<std::size_t>(source.size(), static_cast<std::size_t>(array.count()));
        a.memoryOptimizer.optimizedCopy(std::span<const float>(source.data(), count), array, 0, true);
    };
    fill(chunk, a.chunkArray);
    fill(state.spkcache, a.spkcacheArray);
    fill(state.fifo, a.fifoArray);
    a.chunkLengthArray.data<std::int32_t>()[0] = int32Length(chunkLength, "chunk length");
    a.spkcacheLengthArray.data<std::int32_t>()[0] = int32Length(state.spkcacheLength, "speaker cache length");
    a.fifoLengthArray.data<std::int32_t>()[0] = int32Length(state.fifoLength, "FIFO length");
    const ml::FeatureProvider inputs{{"chunk", a.chunkArray},
                                     {"chunk_lengths", a.chunkLengthArray},
                                     {"spkcache", a.spkcacheArray},
                                     {"spkcache_lengths", a.spkcacheLengthArray},
                                     {"fifo", a.fifoArray},
                                     {"fifo_lengths", a.fifoLengthArray}};
    Output out;
    const auto result = predictTimed(inputs, start, out);

    const auto embs = output(result, embsName);
    // Only the embeddings are required, since the state update needs them; missing predictions
    // just come back empty.
    if (!embs) throw Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output");
    out.predictions = floats(output(result, predsName));
    out.highResPredictions = floats(output(result, hiresName));
    out.chunkEmbeddings = floats(embs);
    // Rounds up to encoder frames: 77 mel frames with subsampling factor 8 gives (77 + 7) / 8 =
    // 10.
    out.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    out.readbackSeconds = runSecondsSince(start);
    return out;
}

// The split path throws invalidState unless the constructor built the split arrays and a
// projection was loaded. It also throws if the projection or state vectors are too small for the
// configuration.
Nemotron3Models::Output Nemotron3Models::runSplit(const std::vector<float>& chunk, std::int64_t chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) const {
    auto& a = *arrays_;
    if (!a.packedArray || !a.attnBiasArray || !a.outputMaskArray || !preEncodeProjection_) {
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    }
    auto start = RunClock::now();
    const std::int64_t E = config.chunkEncFrames();
    const std::int64_t D = config.preEncoderDims;
    const std::int64_t P = config.packedFrames();
    if (static_cast<std::int64_t>(preEncodeProjection_->size()) != projectionInputs * D) {
        throw Nemotron3Error::invalidState("the pre-encode projection does not fit the configuration");
    }
    // Also rejects a negative length before it reaches the row count.
    const std::int64_t validMel = int32Length(chunkLength, "chunk length");

    // E rows of 1,024 stacked mel values times the [1024, D] projection; rows past the chunk are zero.
    Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> stacked =
        Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Zero(E, projectionInputs);
    // The chunk is copied flat, so each row takes the next 1,024 consecutive values: with 128
    // values a frame, row 2 holds mel frames 16 to 23.
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(E * projectionInputs)),
                stacked.data());
    const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> projection(
        preEncodeProjection_->data(), projectionInputs, D);
    const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> projected = stacked * projection;

    // Encoder rows that hold real audio, rounded up and capped at E: 50 valid mel frames with
    // factor 8 give 7.
    const std::int64_t k = std::clamp<std::int64_t>((validMel + config.subsamplingFactor - 1) / config.subsamplingFactor, 0, E);
    // Lengths are clamped to the configured capacities, so a state that claims more rows than it
    // may hold uses only the first spkcacheLen and fifoLen.
    const std::int64_t s = std::clamp<std::int64_t>(state.spkcacheLength, 0, config.spkcacheLen);
    const std::int64_t f = std::clamp<std::int64_t>(state.fifoLength, 0, config.fifoLen);
    const std::int64_t n = s + f + k;
    // The vectors must actually hold the clamped rows, or the copies below would read past them.
    if (state.spkcache.size() < static_cast<std::size_t>(s * D) || state.fifo.size() < static_cast<std::size_t>(f * D)) {
        throw Nemotron3Error::invalidState("the streaming state does not fit the configuration");
    }
    float* packed = a.packedArray.data<float>();
    // Zeroed first so rows after the cache, FIFO and new chunk carry no values from the previous
    // call.
    std::fill(packed, packed + P * D, 0.0f);
    std::copy_n(state.spkcache.begin(), s * D, packed);
    std::copy_n(state.fifo.begin(), f * D, packed + s * D);
    std::copy_n(projected.data(), k * D, packed + (s + f) * D);
    // The first n rows, the real cache, FIFO and chunk frames, get bias 0 and mask 1. The rest get
    // a bias of -30000, which pushes their attention weight to near zero, and mask 0.
    for (std::int64_t i = 0; i < P; ++i) {
        a.attnBiasArray.setValue(i, i < n ? 0.0 : -30000.0);
        a.outputMaskArray.setValue(i, i < n ? 1.0 : 0.0);
    }
    const ml::FeatureProvider inputs{
        {"packed", a.packedArray}, {"attn_bias", a.attnBiasArray}, {"output_mask", a.outputMaskArray}};
    Output out;
    const auto result = predictTimed(inputs, start, out);
    out.predictions = floats(output(result, predsName));
    out.highResPredictions = floats(output(result, hiresName));
    // All E projected rows are returned, including zero-input rows past k; chunkLength tells the
    // caller how many are real.
    out.chunkEmbeddings.assign(projected.data(), projected.data() + E * D);
    out.chunkLength = k;
    out.readbackSeconds = runSecondsSince(start);
    return out;
}

}  // namespace vocalith
