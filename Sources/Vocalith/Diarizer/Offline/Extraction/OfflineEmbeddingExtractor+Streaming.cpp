/*
 * Turns a stream of segmentation chunks into speaker embeddings, one per usable local speaker per
 * window. Each chunk's audio window is copied into one row of a reused batch input. When the batch
 * is full, the filter-bank model runs on it once. Each chunk in the batch then builds masks per
 * speaker, resamples them, and either embeds them or reuses a cached embedding. The resulting
 * records queue for a batched PLDA transform, which fills rho128 and moves the records to the
 * results in arrival order. The vector overload repackages a whole SegmentationOutput as a
 * finished stream and runs the same path.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

const AppLogger& profilingLogger() {
    static const AppLogger instance("OfflineEmbedding");
    return instance;
}

// Returns 0 when nothing was counted, so the timing summary never divides by zero.
double average(double total, int64_t count) {
    return count > 0 ? total / static_cast<double>(count) : 0.0;
}

struct Stopwatch {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double milliseconds() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
};

}  // namespace

// One extraction run: the pending filter-bank windows and embeddings, the skip cache and the counters.
class OfflineEmbeddingRun {
  public:
    // The filter-bank batch size is capped at 32 and at the model's limit. The PLDA batch size is
    // the configured batch size, capped at the model limit and raised to at least one.
    OfflineEmbeddingRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source)
        : e_(extractor),
          source_(source),
          sampleCount_(source.sampleCount()),
          windowSamples_(std::max<int64_t>(0, extractor.windowSamples())),
          fbankBatchSize_(std::min<int64_t>(extractor.modelBatchLimit_, 32)),
          pldaBatchSize_(std::max<int64_t>(
              1, std::min(extractor.modelBatchLimit_, extractor.config_.embedding.batchSize))) {
        // The run's model inputs and outputs are made once and reused by every batch and mask: made
        // afresh for each window, their pages went back to the kernel and were faulted in again.
        ml::Shape windows = extractor.fbankInputShape_;
        // Windows stack on the input's first axis, when that axis holds one window.
        if (windows.front() != 1) fbankBatchSize_ = 1;
        // The first axis now counts the batch's windows, so row i of windows_ holds the i-th
        // pending chunk.
        windows.front() = fbankBatchSize_;
        windows_ = ml::MultiArray(windows, ml::DataType::float32);
        if (const auto shape = OfflineEmbeddingExtractor::fixedOutputShape(
                *extractor.fbankModel_, extractor.fbankOutputName_, fbankBatchSize_)) {
            // When the output shape cannot be fixed in advance, features_ stays
            // default-constructed.
            features_ = ml::MultiArray(*shape, ml::DataType::float32);
        }
        weights_ = ml::MultiArray(extractor.weightInputShape_, ml::DataType::float32);
        if (const auto shape = OfflineEmbeddingExtractor::fixedOutputShape(
                *extractor.embeddingModel_, extractor.embeddingOutputName_, 1)) {
            // The embedding output is given a fixed buffer, so each prediction writes into the
            // same array.
            embeddingOptions_.setOutputBackings(
                {{extractor.embeddingOutputName_, ml::MultiArray(*shape, ml::DataType::float32)}});
        }
    }

    // warmUp runs before the first chunk. Cancellation is checked before each chunk is read, and
    // an empty next() ends the loop. flushFbank must come before flushPlda, because processing the
    // last filter-bank batch adds the final records to pending_.
    std::vector<TimedEmbedding> run(AsyncStream<SegmentationChunk>& stream, const std::stop_token& stop) {
        warmUp();
        while (true) {
            checkCancellation(stop);
            auto chunk = stream.next(stop);
            if (!chunk) break;
            addChunk(std::move(*chunk));
        }
        flushFbank();
        flushPlda();
        summarise();
        return std::move(results_);
    }

  private:
    struct ChunkInfo {
        int64_t chunkIndex;
        double offset;
        double frameDuration;
        WindowFrames speakerWeights;
    };
    struct Cached {
        std::vector<float> mask;
        std::vector<float> embedding;
    };

    // Runs both models once on silence so their first real call is not delayed. Any failure is
    // only logged at debug level, and extraction goes on.
    void warmUp() {
        try {
            std::vector<float> silence(static_cast<std::size_t>(e_.audioSampleCount_), 0.0f);
            const auto features = e_.runFbankModel(e_.prepareFbankInput(silence.data(), 0));
            e_.runEmbeddingModel(features, e_.prepareWeightsInput(std::vector<float>(
                                               static_cast<std::size_t>(e_.weightFrameCount_), 0.0f)));
        } catch (const std::exception& error) {
            e_.logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
    }

    void addChunk(SegmentationChunk chunk) {
        const auto frames = static_cast<int64_t>(chunk.speakerWeights.size());
        if (frames == 0) return;
        const double windowSeconds = e_.config_.segmentation.windowDurationSeconds;
        // When the chunk's frame duration is unusable, the window is split evenly over its frames:
        // 10 s over 589 frames gives about 0.017 s per frame.
        const double frameDuration = std::isfinite(chunk.frameDuration) && chunk.frameDuration > 0
                                         ? chunk.frameDuration
                                         : windowSeconds / static_cast<double>(frames);
        const double offset = std::isfinite(chunk.chunkOffsetSeconds)
                                  ? chunk.chunkOffsetSeconds
                                  : windowSeconds * static_cast<double>(chunk.chunkIndex);
        const double rate = static_cast<double>(e_.config_.segmentation.sampleRate);
        // For example, offset 2.0 s at 16000 Hz starts at sample 32000. The start is clamped into
        // the recording, and a chunk that starts at or past the last sample gives end ≤ start and
        // is dropped.
        const int64_t start =
            std::clamp<int64_t>(truncatedToInt64(std::round(offset * rate)), 0, sampleCount_);
        const int64_t end = std::min(sampleCount_, start + windowSamples_);
        if (end <= start) return;
        // The window goes straight into its row of the (dense) batch input, zero-padded past the end.
        const int64_t rowLength = windows_.strides().front();
        // The next free row is the current number of pending chunks, which flushFbank resets to
        // zero.
        float* row = windows_.data<float>() + static_cast<int64_t>(pendingChunks_.size()) * rowLength;
        // The copy is limited by the remaining audio, the row length and the model's input length.
        // The rest of the row is zeroed, so earlier batches' samples never leak into this window.
        const int64_t count = std::min({end - start, rowLength, e_.audioSampleCount_});
        source_.copySamples(row, start, count);
        std::fill(row + count, row + rowLength, 0.0f);
        pendingChunks_.push_back({chunk.chunkIndex, offset, frameDuration, std::move(chunk.speakerWeights)});
        ++windowCount_;
        // A full batch is flushed immediately, so pendingChunks_ never exceeds the rows that
        // windows_ holds.
        if (static_cast<int64_t>(pendingChunks_.size()) >= fbankBatchSize_) flushFbank();
    }

    void flushFbank() {
        if (pendingChunks_.empty()) return;
        const Stopwatch watch;
        const auto features =
            e_.runFbankBatch(windows_, static_cast<int64_t>(pendingChunks_.size()), features_);
        fbankMilliseconds_ += watch.milliseconds();
        ++fbankBatches_;
        // Each pending chunk needs exactly one feature array, because features are paired with
        // chunks by position.
        if (features.size() != pendingChunks_.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(pendingChunks_.size()) + ")");
        }
        for (std::size_t i = 0; i < features.size(); ++i) processChunk(pendingChunks_[i], features[i]);
        // The skip cache is cleared here, so mask-similarity reuse only spans chunks within one
        // filter-bank batch.
        cache_.clear();
        pendingChunks_.clear();
    }

    void processChunk(const ChunkInfo& info, const ml::MultiArray& features) {
        const auto frames = static_cast<int64_t>(info.speakerWeights.size());
        // The speaker count comes from the first row's width; addChunk has already dropped chunks
        // with no frames.
        const auto speakers = static_cast<int64_t>(info.speakerWeights.front().size());
        if (speakers == 0) return;
        const auto& settings = e_.config_.embedding;
        double minActive = 1;
        if (info.frameDuration > 0) {
            // The minimum activity is the minimum segment length in frames, rounded up and at
            // least 1. For example, 1.0 s / 0.017 s gives 58.8, rounded up to 59.
            minActive = static_cast<double>(std::max<int64_t>(
                1, truncatedToInt64(std::ceil(settings.minSegmentDurationSeconds / info.frameDuration))));
        }
        // A mask must carry weight equal to at least a fifth of the window's frames: 117.8 for 589
        // frames.
        const float minimumShare = 0.2f * static_cast<float>(frames);

        Stopwatch maskWatch;
        // Masks, one per local speaker; a row shorter than the first reads as zeros past its end.
        std::vector<std::vector<float>> masks(static_cast<std::size_t>(speakers),
                                              std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
        std::vector<bool> overlap(static_cast<std::size_t>(frames), false);
        for (int64_t f = 0; f < frames; ++f) {
            const auto& row = info.speakerWeights[static_cast<std::size_t>(f)];
            int active = 0;
            for (int64_t s = 0; s < speakers && s < static_cast<int64_t>(row.size()); ++s) {
                const float weight =
                    std::isfinite(row[static_cast<std::size_t>(s)]) ? row[static_cast<std::size_t>(s)] : 0.0f;
                masks[static_cast<std::size_t>(s)][static_cast<std::size_t>(f)] = weight;
                active += weight > 0.001f;
            }
            overlap[static_cast<std::size_t>(f)] = settings.excludeOverlap && active >= 2;
        }
        maskMilliseconds_ += maskWatch.milliseconds();
        evaluations_ += speakers;

        for (int64_t j = 0; j < speakers; ++j) {
            maskWatch = Stopwatch();
            const auto& mask = masks[static_cast<std::size_t>(j)];
            float sum = 0;
            for (const float value : mask) sum += value;
            if (sum <= 0) {
                ++emptyMasks_;
                continue;
            }
            std::vector<float> excluded = mask;
            float sumExcluded = 0;
            for (std::size_t f = 0; f < excluded.size(); ++f) {
                if (overlap[f]) excluded[f] = 0;
                sumExcluded += excluded[f];
            }
            // The overlap-free mask is preferred when it alone is long enough; otherwise the full mask
            // stands in, so a speaker who mostly overlaps others still gets an embedding.
            const bool excludedUsable = sumExcluded >= minimumShare && sumExcluded >= minActive;
            const std::vector<float>& chosen = excludedUsable ? excluded : mask;
            const float activeWeight = excludedUsable ? sumExcluded : sum;
            if (!excludedUsable) {
                if (activeWeight < minimumShare) {
                    ++emptyMasks_;
                    maskMilliseconds_ += maskWatch.milliseconds();
                    continue;
                }
                ++fallbackMasks_;
            }
            maskMilliseconds_ += maskWatch.milliseconds();
            if (activeWeight <= 0) {
                ++emptyMasks_;
                continue;
            }

            const Stopwatch resampleWatch;
            std::vector<float> weights = chosen;
            // The chosen mask is resampled only when its length differs from the embedding model's
            // weight length.
            if (static_cast<int64_t>(chosen.size()) != e_.weightFrameCount_) {
                weights = WeightInterpolation::InterpolationCoefficients(static_cast<int64_t>(chosen.size()),
                                                                         e_.weightFrameCount_)
                              .interpolate(chosen);
            }
            resampleMilliseconds_ += resampleWatch.milliseconds();
            float weightSum = 0;
            for (const float value : weights) weightSum += value;
            // The negated comparison also rejects a NaN sum.
            if (weights.empty() || !(weightSum > 0)) {
                ++emptyMasks_;
                continue;
            }

            std::vector<float> embedding;
            const auto skip = settings.skipStrategy;
            const bool similarity =
                skip.kind() == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
            // The cache is keyed by local speaker index. A cached embedding is reused when the new
            // mask, before resampling, is at least threshold-similar to the mask that was last
            // actually embedded for that index. Reuses do not replace the cached mask.
            const auto cached = similarity ? cache_.find(j) : cache_.end();
            if (cached != cache_.end() && cosine(chosen, cached->second.mask) >= skip.threshold()) {
                embedding = cached->second.embedding;
                ++skippedMasks_;
            } else {
                const Stopwatch embeddingWatch;
                e_.fillWeightsInput(weights_, weights);
                embedding = e_.runEmbeddingModel(features, weights_, embeddingOptions_);
                embeddingMilliseconds_ += embeddingWatch.milliseconds();
                if (similarity) cache_[j] = {chosen, embedding};
            }

            int64_t startFrame = -1, endFrame = -1;
            for (int64_t f = 0; f < frames; ++f) {
                if (chosen[static_cast<std::size_t>(f)] > 0.001f) {
                    if (startFrame < 0) startFrame = f;
                    endFrame = f;
                }
            }
            // A mask with no frame above 0.001 gets the range 0 to 0.
            if (startFrame < 0) startFrame = endFrame = 0;
            ++validMasks_;
            totalActiveWeight_ += activeWeight;
            TimedEmbedding record;
            record.chunkIndex = info.chunkIndex;
            record.speakerIndex = j;
            record.startFrame = startFrame;
            record.endFrame = endFrame;
            record.frameWeights = chosen;
            record.startTime = info.offset + info.frameDuration * static_cast<double>(startFrame);
            // endFrame is inclusive, so one frame is added. For example, offset 2.0, frame
            // duration 0.017 and frames 10 to 19 give 2.17 s to 2.34 s.
            record.endTime = info.offset + info.frameDuration * static_cast<double>(endFrame + 1);
            record.embedding256 = std::move(embedding);
            pending_.push_back(std::move(record));
            // Records join pending_ in chunk and speaker order, and that order carries through to
            // the results.
            if (static_cast<int64_t>(pending_.size()) >= pldaBatchSize_) flushPlda();
        }
    }

    // Returns 0 for unequal lengths, empty vectors or a zero norm, so such masks never count as
    // similar. Sums are accumulated in double.
    static double cosine(const std::vector<float>& a, const std::vector<float>& b) {
        if (a.size() != b.size() || a.empty()) return 0;
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ab += static_cast<double>(a[i]) * b[i];
            aa += static_cast<double>(a[i]) * a[i];
            bb += static_cast<double>(b[i]) * b[i];
        }
        const double denominator = std::sqrt(aa) * std::sqrt(bb);
        return denominator > 0 ? ab / denominator : 0;
    }

    void flushPlda() {
        if (pending_.empty()) return;
        std::vector<std::vector<float>> embeddings;
        embeddings.reserve(pending_.size());
        for (const auto& record : pending_) embeddings.push_back(record.embedding256);
        const Stopwatch watch;
        auto rho = e_.pldaTransform_.transform(embeddings);
        pldaMilliseconds_ += watch.milliseconds();
        ++pldaBatches_;
        // The transform's outputs are matched to records by position, so any count mismatch is
        // fatal.
        if (rho.size() != pending_.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pending_.size()) + ", got " +
                                                            std::to_string(rho.size()) + ")");
        }
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            pending_[i].rho128 = std::move(rho[i]);
            results_.push_back(std::move(pending_[i]));
        }
        pending_.clear();
    }

    void summarise() const {
        const auto& logger = e_.logger_;
        // The logged mean is the average summed mask weight of the kept masks, not a frame count.
        if (validMasks_ == 0) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) +
                         " (meanActiveFrames=" +
                         fixedDecimal(totalActiveWeight_ / static_cast<double>(validMasks_), 2) +
                         ", fallbackMasks=" + std::to_string(fallbackMasks_) +
                         ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        // Timings are reported only when at least one window was read. The same line goes to the
        // debug log and to the profiling output on standard error.
        if (windowCount_ == 0) return;
        std::string line = "Embedding timings: fbankTotal=" + fixedDecimal(fbankMilliseconds_, 2) +
                           "ms (perWindow=" + fixedDecimal(average(fbankMilliseconds_, windowCount_), 3) +
                           "ms), maskPrepTotal=" + fixedDecimal(maskMilliseconds_, 2) +
                           "ms (perEval=" + fixedDecimal(average(maskMilliseconds_, evaluations_), 3) +
                           "ms), resampleTotal=" + fixedDecimal(resampleMilliseconds_, 2) +
                           "ms (perValid=" + fixedDecimal(average(resampleMilliseconds_, validMasks_), 3) +
                           "ms), embeddingTotal=" + fixedDecimal(embeddingMilliseconds_, 2) +
                           "ms (perValid=" + fixedDecimal(average(embeddingMilliseconds_, validMasks_), 3) +
                           "ms), pldaTotal=" + fixedDecimal(pldaMilliseconds_, 2) +
                           "ms (perValid=" + fixedDecimal(average(pldaMilliseconds_, validMasks_), 3) +
                           "ms), batches(fbank=" + std::to_string(fbankBatches_) +
                           ", plda=" + std::to_string(pldaBatches_) + ")";
        if (skippedMasks_ > 0)
            line += ", skipped=" + std::to_string(skippedMasks_) + "/" + std::to_string(validMasks_);
        logger.debug(line);
        emitProfileLog(line, profilingLogger());
    }

    const OfflineEmbeddingExtractor& e_;
    const AudioSampleSource& source_;
    const int64_t sampleCount_;
    const int64_t windowSamples_;
    int64_t fbankBatchSize_;
    const int64_t pldaBatchSize_;
    // Each row of windows_ is one filter-bank input, and only the first pendingChunks_.size() rows
    // are valid.
    ml::MultiArray windows_;   // the pending windows, one per entry of the first axis
    ml::MultiArray features_;  // their filter-bank features, when the model's description fixes their shape
    ml::MultiArray weights_;
    ml::PredictionOptions embeddingOptions_;
    // Holds chunks whose audio is in windows_ but whose features have not been computed yet.
    std::vector<ChunkInfo> pendingChunks_;
    // Holds embedded records waiting for the batched PLDA transform.
    std::vector<TimedEmbedding> pending_;
    std::map<int64_t, Cached> cache_;
    std::vector<TimedEmbedding> results_;
    double fbankMilliseconds_ = 0, maskMilliseconds_ = 0, resampleMilliseconds_ = 0,
           embeddingMilliseconds_ = 0, pldaMilliseconds_ = 0, totalActiveWeight_ = 0;
    int64_t windowCount_ = 0, evaluations_ = 0, validMasks_ = 0, fallbackMasks_ = 0, emptyMasks_ = 0,
            skippedMasks_ = 0, fbankBatches_ = 0, pldaBatches_ = 0;
};

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop) {
    // Each call builds a fresh run, so batches, cache and counters never carry over between calls.
    OfflineEmbeddingRun run(*this, audioSource);
    return run.run(segmentationStream, stop);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation, std::stop_token stop) {
    const ArrayAudioSampleSource source(audio);
    auto [stream, continuation] = AsyncStream<SegmentationChunk>::makeStream();
    // Chunks with no speaker weights are skipped. Their indices are still kept on the chunks that
    // follow, so chunk indices stay those of the segmentation output.
    for (int64_t c = 0; c < segmentation.numChunks; ++c) {
        const auto index = static_cast<std::size_t>(c);
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty())
            continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = c;
        chunk.chunkOffsetSeconds = index < segmentation.chunkOffsets.size()
                                       ? segmentation.chunkOffsets[index]
                                       : config_.segmentation.windowDurationSeconds * static_cast<double>(c);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        continuation.yield(std::move(chunk));
    }
    // Every chunk is queued, and finish() marks the end, before extraction starts, so the run's
    // loop stops after the last queued chunk.
    continuation.finish();
    return extractEmbeddings(source, stream, stop);
}

}  // namespace vocalith
