/*
 * Runs the segmentation model on one audio chunk and turns its per-frame class scores into hard
 * activity of the local speakers. getSegments builds the model input, checks the output shape and
 * passes batch 0 to powersetConversion. powersetConversion picks each frame's highest-scoring
 * class and marks the speakers that the shared powerset table lists for that class.
 */
#include "Vocalith/Diarizer/Segmentation/SegmentationProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/DiarizerError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const ml::Model& segmentationModel,
                                                                 int64_t chunkSize) const {
    // A non-positive size would give an empty or invalid input array.
    if (chunkSize <= 0) throw DiarizerError::processingFailed("Segmentation chunk size must be positive");
    const ml::MultiArray input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, ml::DataType::float32);
    // At most chunkSize samples are copied; any further samples are ignored.
    const auto used = std::min<std::size_t>(audioChunk.size(), static_cast<std::size_t>(chunkSize));
    memoryOptimizer_->optimizedCopy(audioChunk.first(used), input, 0, true);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", ml::FeatureValue(input)}});
    ml::FeatureProvider output = segmentationModel.prediction(provider);
    const ml::MultiArray scores = output.multiArray("segments");
    if (!scores) throw DiarizerError::processingFailed("Missing segments output from segmentation model");

    // A class index outside the powerset table or a short array would be read past its end.
    const auto& shape = scores.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] != classCount) {
        throw DiarizerError::processingFailed("Segmentation output has shape " + ml::describeShape(shape) +
                                              ", expected [batch, frames, 7]");
    }
    std::vector<float> values = scores.toFloats();
    // Keeps the first frames * classes values, which are batch 0's scores.
    values.resize(static_cast<std::size_t>(shape[1] * shape[2]));  // batch 0 only
    // The model output is returned together with the converted segments.
    return {powersetConversion(values, shape[1], shape[2]), std::move(output)};
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversion(const std::vector<float>& scores,
                                                                          int64_t frames, int64_t classes) {
    const auto& powerset = OfflineSegmentationProcessor::powerset();
    // Rejects a negative frame count, a class count other than classCount, and a score array too
    // short for frames * classes.
    if (frames < 0 || classes != classCount || scores.size() < static_cast<std::size_t>(frames * classes)) {
        throw DiarizerError::processingFailed("Segmentation scores do not hold " + std::to_string(frames) +
                                              " frames of 7 classes");
    }
    Segments segments(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames),
                                                         std::vector<float>(localSpeakers, 0.0f)));
    // Takes the argmax per frame, with ties going to the lower class. The winner's powerset entry
    // sets those speakers to 1, so a class listing speakers 0 and 2 gives [1, 0, 1], and class 0
    // leaves the row at zeros.
    for (int64_t f = 0; f < frames; ++f) {
        const float* row = scores.data() + f * classes;
        int64_t best = 0;
        for (int64_t c = 0; c < classes; ++c) {
            // A NaN never compares greater, so it would hide behind whichever class came first.
            if (!std::isfinite(row[c])) throw DiarizerError::processingFailed("Segmentation output holds a non-finite score");
            if (row[c] > row[best]) best = c;
        }
        for (const int speaker : powerset[static_cast<std::size_t>(best)]) {
            segments[0][static_cast<std::size_t>(f)][static_cast<std::size_t>(speaker)] = 1.0f;
        }
    }
    return segments;
}

}  // namespace vocalith
