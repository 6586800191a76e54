/*
 * Turns one audio chunk and a set of per-speaker frame masks into speaker embeddings by running
 * the model once per mask. getEmbeddings builds two aligned arrays once: a 3×windowSamples
 * waveform and a 3×frames mask. It fills the waveform through fillWaveformBuffer and keeps it
 * unchanged for every prediction. Only the first mask row is rewritten between masks, and each
 * prediction's "embedding" output is read through extractEmbeddingOptimized.
 */
#include "Vocalith/Diarizer/Extraction/EmbeddingExtractor.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "Vocalith/Shared/DiarizerError.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)),
      logger_("EmbeddingExtractor"),
      memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {
    logger_.info("EmbeddingExtractor ready with aligned model-input arrays");
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(
    std::span<const float> audio, const std::vector<std::vector<float>>& masks, float minActivityThreshold) {
    // An empty mask list returns before the model check, so even an extractor without a model
    // yields an empty result here.
    if (masks.empty()) return {};
    if (!wespeakerModel_) throw DiarizerError::notInitialized();
    const auto frames = static_cast<int64_t>(masks.front().size());
    // The mask array is sized by the first mask: a longer one would be tiled past the row's end.
    for (const auto& mask : masks) {
        if (static_cast<int64_t>(mask.size()) != frames) {
            throw DiarizerError::processingFailed("Speaker masks differ in length (" +
                                                  std::to_string(mask.size()) + " frames, expected " +
                                                  std::to_string(frames) + ")");
        }
    }
    const ml::MultiArray waveform =
        memoryOptimizer_->createAlignedArray({3, windowSamples}, ml::DataType::float32);
    const ml::MultiArray maskArray = memoryOptimizer_->createAlignedArray({3, frames}, ml::DataType::float32);
    fillWaveformBuffer(audio, waveform);

    // The mask frames that the real audio covers, to the nearest frame.
    const auto sampleCount = static_cast<int64_t>(audio.size());
    // Scales the mask length by the share of the window the audio fills, rounded to the nearest
    // frame and capped at `frames`. For example, 589 frames and 80000 samples give (589·80000 +
    // 80000) / 160000 = 295. Empty audio gives 0, which leaves the mask row all zeros.
    const int64_t covered = std::min(frames, (frames * sampleCount + halfWindow) / windowSamples);
    float* row = maskArray.data<float>();
    const std::vector<float> zeros(embeddingSize, 0.0f);

    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        const float activity = std::accumulate(mask.begin(), mask.end(), 0.0f);
        // Quiet masks cost no prediction and yield the shared zero vector.
        if (minActivityThreshold > activity) {
            embeddings.push_back(zeros);
            continue;
        }
        // Clears all three rows each time, so nothing from the previous mask is left behind.
        std::fill(row, row + maskArray.count(), 0.0f);
        std::copy_n(mask.begin(), covered, row);
        // Repeats the covered prefix by doubling until the row is full, so the mask follows the
        // repeated waveform. With 295 of 589 frames covered, one copy of 294 frames completes the
        // row.
        if (covered > 0 && covered < frames) {
            for (int64_t filled = covered; filled < frames;) {
                const int64_t amount = std::min(frames - filled, filled);
                std::copy_n(row, amount, row + filled);
                filled += amount;
            }
        }
        const ZeroCopyDiarizerFeatureProvider provider(
            {{"waveform", ml::FeatureValue(waveform)}, {"mask", ml::FeatureValue(maskArray)}});
        const auto output = wespeakerModel_->prediction(provider).multiArray("embedding");
        // Only row 0 of the output is read, and a missing output counts as zeros.
        embeddings.push_back(output ? extractEmbeddingOptimized(output, 0) : zeros);
    }
    return embeddings;
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const ml::MultiArray& output,
                                                                 int64_t speakerIndex) {
    const int64_t offset = speakerIndex * embeddingSize;
    // A negative index or an output shorter than the requested row throws before any read.
    if (speakerIndex < 0 || output.count() < offset + embeddingSize) {
        throw DiarizerError::processingFailed("Embedding output holds " + std::to_string(output.count()) +
                                              " values, too few for row " + std::to_string(speakerIndex));
    }
    // The zero-copy view is tried only for contiguous float32 data. A DiarizerError from it drops
    // to the element-wise copy below, which converts any data type through value().
    if (output.dataType() == ml::DataType::float32 && output.isContiguous()) {
        try {
            return memoryOptimizer_->createZeroCopyView(output, {embeddingSize}, offset).toFloats();
        } catch (const DiarizerError&) {
            // Falls through to the element-wise copy.
        }
    }
    std::vector<float> values(static_cast<std::size_t>(embeddingSize));
    for (int64_t i = 0; i < embeddingSize; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(output.value(offset + i));
    return values;
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, const ml::MultiArray& buffer) {
    memoryOptimizer_->optimizedCopy(audio, buffer, 0, false);
    float* samples = buffer.data<float>();
    // Capped at the buffer size, so a buffer smaller than one window is never written past its
    // end.
    const int64_t rowLength = std::min(windowSamples, buffer.count());
    int64_t copied = std::min<int64_t>(static_cast<int64_t>(audio.size()), buffer.count());
    // Doubles the filled prefix until the first row is full. For example, 50000 samples become
    // 100000 and then 160000, with the last copy taking only 60000. Empty audio or audio at least
    // one window long skips the loop.
    while (copied > 0 && copied < rowLength) {
        const int64_t amount = std::min(rowLength - copied, copied);
        std::copy_n(samples, amount, samples + copied);
        copied += amount;
    }
}

}  // namespace vocalith
