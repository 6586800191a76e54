#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Shared/ANEMemoryOptimizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/AsyncStream.hpp"
#include "Vocalith/Shared/AudioSampleSource.hpp"

namespace vocalith {

// Binds the filter-bank and embedding models: one window of audio to filter-bank features, and features
// plus one weight per model frame to a 256-value speaker embedding. Built per use; one run at a time.
class OfflineEmbeddingExtractor {
public:
    using ModelPtr = std::shared_ptr<platform::ml::Model>;

    // Checks both models' descriptions; throws OfflineDiarizationError (processingFailed) naming the
    // first missing input or output.
    OfflineEmbeddingExtractor(ModelPtr fbankModel, ModelPtr embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // One embedding per usable (chunk, local speaker) pair of the stream, in stream order.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  AsyncStream<SegmentationChunk>& segmentationStream,
                                                  std::stop_token stop = {});
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                  std::stop_token stop = {});

    // The raw embedding of [startSeconds, endSeconds), the span tiled to fill one window.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    const platform::ml::Shape& fbankInputShape() const { return fbankInputShape_; }
    const platform::ml::Shape& weightInputShape() const { return weightInputShape_; }
    int64_t audioSampleCount() const { return audioSampleCount_; }
    int64_t weightFrameCount() const { return weightFrameCount_; }
    int64_t modelBatchLimit() const { return modelBatchLimit_; }

    // Shape helpers over a model's input description.
    static int64_t resolveElementCount(const platform::ml::FeatureDescription* constraint, int64_t fallback);
    static int64_t dimensionHint(const platform::ml::FeatureDescription& constraint);
    static platform::ml::Shape sanitizedShape(const platform::ml::FeatureDescription& constraint,
                                              const platform::ml::Shape& fallback);
    static platform::ml::Shape sanitizedShape(const platform::ml::Shape& shape, const platform::ml::Shape& fallback);
    static std::vector<float> tiledWindow(const std::vector<float>& span, int64_t length);
    // Re-centres each feature row of a four-dimensional float32 array on the frames that carry signal.
    static void recenterOnSignal(const platform::ml::MultiArray& features, const platform::ml::MultiArray& audio);

private:
    friend class OfflineEmbeddingRun;

    int64_t windowSamples() const;
    platform::ml::MultiArray prepareFbankInput(const float* chunk, int64_t length) const;
    // The filter-bank features of the first `count` windows of `windows` (one window per entry of its first
    // axis), as few predictions as the model's accepted batch shapes and preferred batch limit allow.
    // `features`, when given, receives them, one window per entry of its first axis; the results are views
    // of the arrays the model wrote.
    std::vector<platform::ml::MultiArray> runFbankBatch(const platform::ml::MultiArray& windows, int64_t count,
                                                        const platform::ml::MultiArray& features = {}) const;
    platform::ml::MultiArray runFbankModel(const platform::ml::MultiArray& audioArray) const;
    platform::ml::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
    void fillWeightsInput(const platform::ml::MultiArray& array, const std::vector<float>& weights) const;
    std::vector<float> runEmbeddingModel(const platform::ml::MultiArray& fbankFeatures,
                                         const platform::ml::MultiArray& weightsArray,
                                         const platform::ml::PredictionOptions& options = {}) const;
    // The shape of a model output fixed by its description except for a batch axis first, with that axis
    // set to `batch`; none when the description leaves other axes open.
    static std::optional<platform::ml::Shape> fixedOutputShape(const platform::ml::Model& model,
                                                               const std::string& name, int64_t batch);

    ModelPtr fbankModel_;
    ModelPtr embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::string fbankInputName_ = "audio";
    std::string fbankOutputName_ = "fbank_features";
    std::string fbankFeatureName_ = "fbank_features";
    std::string weightInputName_ = "weights";
    platform::ml::Shape fbankInputShape_;
    platform::ml::Shape weightInputShape_;
    int64_t audioSampleCount_ = 0;
    int64_t weightFrameCount_ = 0;
    int64_t modelBatchLimit_ = 1;
    std::string embeddingOutputName_ = "embedding";
};

}  // namespace vocalith
