/*
 * The first stage of offline diarization, which turns audio into segmentation output plus timed
 * embeddings. A segmentation worker and an embedding worker run on a private two-thread pool,
 * joined by a bounded stream. Segmentation pushes each window's speaker weights as it finishes,
 * and the extractor consumes them as they arrive. On failure each side closes or drops its end of
 * the stream, so the other cannot wait forever. Both results, with per-stage and wall timings, are
 * packed into a PreparedDiarization for cluster.
 */
#include <chrono>
#include <mutex>
#include <optional>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Vocalith/Shared/AsyncStream.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {

namespace {

// Windows the segmentation worker may run ahead of the slower embedding worker: beyond this it waits,
// so what is queued stays the same on long audio.
constexpr std::size_t kQueuedWindows = 8;

double prepareSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback,
                                                    std::stop_token stop) {
    return prepare(std::make_shared<ArrayAudioSampleSource>(std::move(audio)), 0, progressCallback, stop);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback, std::stop_token stop) {
    // The workers read this copy and a copy of the models, so the work runs on one snapshot of
    // each.
    const OfflineDiarizerConfig config = config_;
    config.validate();
    if (!audioSource) throw OfflineDiarizationError::processingFailed("No audio source");
    // Models load lazily from the default directory when none are installed yet.
    if (!models_) prepareModels(std::nullopt, std::nullopt, false, stop);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels models = *models_;
    const auto start = std::chrono::steady_clock::now();

    const int64_t sampleCount = audioSource->sampleCount();
    const int64_t step = std::max<int64_t>(1, config.samplesPerStep());
    // Ceiling of samples over step, at least 1: 100 samples with a step of 30 give 3 + 1 = 4. It
    // only serves as the progress denominator.
    const int64_t estimatedTotal = std::max<int64_t>(1, sampleCount / step + (sampleCount % step > 0 ? 1 : 0));

    auto [queue, continuation] = AsyncStream<SegmentationChunk>::makeStream(kQueuedWindows);
    // The read end sits in an optional so the embedding worker can drop it by resetting it.
    std::optional<AsyncStream<SegmentationChunk>> stream(std::move(queue));
    std::optional<SegmentationOutput> segmentation;
    std::optional<std::vector<TimedEmbedding>> embeddings;
    double segmentationSeconds = 0, embeddingSeconds = 0;

    {
        // Two threads of its own, so the embedding worker, which waits on the stream, can never hold
        // the only thread the segmentation worker needs.
        ThreadPool pool(2);
        TaskGroup group(2, stop, pool);
        group.run([&, continuation = continuation](std::stop_token token) {
            try {
                OfflineSegmentationProcessor processor;
                const auto began = std::chrono::steady_clock::now();
                auto output = processor.process(
                    *audioSource, *models.segmentationModel, config,
                    [&](const SegmentationChunk& chunk) {
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimatedTotal);
                        // The extractor reads the weights only: without the log-probabilities (kept in the
                        // segmentation output) the windows waiting for the slower embedding worker hold a
                        // third as much.
                        SegmentationChunk queued{chunk.chunkIndex, chunk.chunkOffsetSeconds, chunk.frameDuration, {},
                                                 chunk.speakerWeights};
                        // A refused yield, such as on stop or a dropped stream, tells the
                        // segmentation processor to stop early.
                        return continuation.yield(std::move(queued), token) ? SegmentationChunkContinuation::proceed
                                                                            : SegmentationChunkContinuation::stop;
                    },
                    token);
                // Closing the stream after the last window lets the extractor see the end; the
                // output is kept only on success.
                continuation.finish();
                segmentationSeconds = prepareSecondsSince(began);
                segmentation = std::move(output);
            } catch (...) {
                // The failure is passed to the reading side before it is rethrown to the task
                // group.
                continuation.finish(std::current_exception());
                throw;
            }
        });
        group.run([&](std::stop_token token) {
            OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
            const auto began = std::chrono::steady_clock::now();
            try {
                // Consumes windows from the stream as segmentation produces them.
                auto result = extractor.extractEmbeddings(*audioSource, *stream, token);
                embeddingSeconds = prepareSecondsSince(began);
                embeddings = std::move(result);
            } catch (...) {
                // Dropping the stream frees a segmentation worker that waits for room in it.
                stream.reset();
                throw;
            }
            // Releases the stream on success as well.
            stream.reset();
        });
        try {
            group.wait();
        } catch (...) {
            // A failure surfacing from the group, including cancellation, also closes the stream
            // with that error before it propagates.
            continuation.finish(std::current_exception());
            throw;
        }
    }
    // Each optional is set only by a worker that finished normally, so any missing result means
    // the preparation did not complete.
    if (!segmentation || !embeddings) {
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
    }
    logger_.debug("Segmentation completed in " + shortestDecimal(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->size()) + " vectors in " +
                  shortestDecimal(embeddingSeconds) + "s (async)");

    PreparedDiarization prepared;
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(*segmentation);
    prepared.timedEmbeddings = std::move(*embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    // Wall time counts from after model loading, so model load and compile time stay out of it.
    prepared.prepareWallSeconds = prepareSecondsSince(start);
    return prepared;
}

}  // namespace vocalith
