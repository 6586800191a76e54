/*
 * Slides a fixed-length window over the audio, runs the segmentation model on batches of windows,
 * and turns each window's per-frame class scores into log-probabilities and hard speaker weights.
 * process reads samples through the audio source into one reused window buffer and copies each
 * window into a pooled model input. Each returned window is decoded into a SegmentationChunk,
 * which is appended to the SegmentationOutput and offered to the optional chunk handler. Class
 * indices go through the powerset table, which lists the local speakers active for each class. A
 * Diagnostics value gathers counts across all batches and is logged with the timings once the
 * audio is done.
 */
#include "Vocalith/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Vocalith/Diarizer/Offline/Core/NumberText.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"
#include "Vocalith/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace vocalith {

namespace ml = platform::ml;

namespace {

const AppLogger& sharedLogger() {
    static const AppLogger instance("OfflineSegmentation");
    return instance;
}

// Joins the items as "[a, b, c]". Items convertible to std::string are appended as they are;
// anything else goes through std::to_string, so only string or numeric items compile.
template <class Items>
std::string bracketed(const Items& items) {
    std::string text = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) text += ", ";
        first = false;
        if constexpr (std::is_convertible_v<decltype(item), std::string>)
            text += item;
        else
            text += std::to_string(item);
    }
    return text + "]";
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The model's scores: the first of "segments" and "log_probs", else any multi-array output.
ml::MultiArray selectOutput(const ml::FeatureProvider& output) {
    // The named outputs are tried in this order, so a model exposing both yields its "segments"
    // array.
    for (const char* name : {"segments", "log_probs"}) {
        if (auto array = output.multiArray(name)) return array;
    }
    // The fallback takes the first multi-array in whatever order features() yields and passes over
    // non-array features.
    for (const auto& [name, value] : output.features()) {
        if (auto array = value.multiArrayValue()) return array;
    }
    throw OfflineDiarizationError::processingFailed(
        "Segmentation model missing expected multiarray output. Available: " +
        bracketed(output.featureNames()));
}

// The running figures that the debug summary at the end reports.
struct Diagnostics {
    // reached[t] counts the speech frames whose winning probability is at least thresholds[t].
    static constexpr std::array<double, 9> thresholds{0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};
    // Per-class tallies for the first eight classes only. classFrames counts frames where the
    // class had the top score; classProbability sums its probability over all frames.
    std::array<int64_t, 8> classFrames{};
    std::array<double, 8> classProbability{};
    std::array<int64_t, 9> reached{};
    int64_t speechFrames = 0;
    // winningMin starts at 1 and winningMax at 0 so the first speech frame sets both.
    // emptyOnSpeech sums the class-0 probability over speech frames.
    double winningSum = 0, winningMin = 1.0, winningMax = 0.0, emptyOnSpeech = 0;
    // Counts frames whose speech probability (1 minus the class-0 probability) reaches the onset
    // threshold. speechFrames, by contrast, counts frames whose top class names any speaker.
    int64_t maskSpeechFrames = 0;

    // Each summary line is skipped when its denominator would be zero. For example, 12 chunks of
    // 589 frames give a mask ratio over 7068 frames.
    void log(const AppLogger& logger, int64_t numChunks, int64_t frames, double frameDuration) const {
        int64_t total = 0;
        for (const auto count : classFrames) total += count;
        if (total > 0) {
            logger.debug(
                "Segmentation histogram: speechFrames=" + std::to_string(total - classFrames[0]) +
                " totalFrames=" + std::to_string(total) + " speechRatio=" +
                fixedDecimal(static_cast<double>(total - classFrames[0]) / static_cast<double>(total), 3) +
                " avgNonSpeechProb=" + fixedDecimal(classProbability[0] / static_cast<double>(total), 3));
        }
        const int64_t maskFrames = numChunks * frames;
        if (maskFrames >= 1) {
            logger.debug(
                "Segmentation mask speech frames = " + std::to_string(maskSpeechFrames) + " / " +
                std::to_string(maskFrames) + " (ratio=" +
                fixedDecimal(static_cast<double>(maskSpeechFrames) / static_cast<double>(maskFrames), 3) +
                ", speechSeconds≈" + fixedDecimal(static_cast<double>(maskSpeechFrames) * frameDuration, 1) +
                "s)");
        }
        if (speechFrames > 0) {
            const double count = static_cast<double>(speechFrames);
            logger.debug("Winning speaker probability stats: count=" + std::to_string(speechFrames) +
                         ", avg=" + fixedDecimal(winningSum / count, 3) +
                         ", min=" + fixedDecimal(winningMin, 3) + ", max=" + fixedDecimal(winningMax, 3));
            std::string distribution;
            for (std::size_t i = 0; i < thresholds.size(); ++i) {
                distribution += (i ? ", " : "") + std::string("≥") + fixedDecimal(thresholds[i], 3) + ":" +
                                std::to_string(reached[i]);
            }
            logger.debug("Winning probability distribution " + distribution);
            logger.debug("Empty-class probability on speech frames: avg=" +
                         fixedDecimal(emptyOnSpeech / count, 3));
        }
    }
};

}  // namespace

// Class c of the model output stands for the speakers listed at index c. Class 0 is nobody,
// classes 1 to 3 are one speaker each, 4 to 6 are the pairs, and 7 is all three.
const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
    static const std::array<std::vector<int>, 8> table{
        std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_unique<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         const ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop) {
    const auto& settings = config.segmentation;
    const int64_t sampleCount = audioSource.sampleCount();
    // Empty audio ends the call at once as a no-speech result, before any model work.
    if (sampleCount <= 0) throw OfflineDiarizationError::noSpeechDetected();

    const int64_t windowLength = config.samplesPerWindow();
    if (windowLength <= 0 || settings.sampleRate <= 0) {
        throw OfflineDiarizationError::invalidConfiguration("Segmentation window of " +
                                                            std::to_string(windowLength) + " samples");
    }
    const int64_t step = config.samplesPerStep();
    logger_.debug("Offline segmentation: chunkSize=" + std::to_string(windowLength) +
                  ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(sampleCount));

    Diagnostics diagnostics;
    double prepareMilliseconds = 0, predictionMilliseconds = 0;
    int64_t windowCount = 0;
    std::vector<float> window(static_cast<std::size_t>(windowLength), 0.0f);
    // Fewer windows a call where the backend gains nothing from stacking them.
    const int64_t batchLimit =
        std::clamp<int64_t>(segmentationModel.preferredBatchLimit().value_or(maxBatchSize), 1, maxBatchSize);
    std::vector<int64_t> starts;
    starts.reserve(static_cast<std::size_t>(batchLimit));

    // One all-zero window is run first so that start-up cost stays out of the timed predictions.
    // Any failure is only logged, which leaves the real batches to surface errors.
    try {
        const auto input =
            memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowLength),
                                              {1, 1, windowLength}, ml::DataType::float32);
        // The pooled buffer may hold data from an earlier use, so it is zeroed before the warm-up
        // call.
        std::memset(input.dataPointer(), 0, static_cast<std::size_t>(input.extent()) * sizeof(float));
        segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}));
    } catch (const std::exception& error) {
        logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }

    // Reads [start, start + windowLength) into `window`; a window one step after the previous one keeps the
    // overlap and reads only its last step.
    std::optional<int64_t> previousStart;
    // For example, a 160000-sample window with a 16000 step keeps 144000 samples, moves them to
    // the front and reads 16000 new ones from start + 144000. previousStart outlives each batch,
    // so the first window of a batch also reuses the last window of the batch before.
    const auto fill = [&](int64_t start) {
        if (previousStart && step < windowLength && start == *previousStart + step) {
            std::memmove(window.data(), window.data() + step,
                         static_cast<std::size_t>(windowLength - step) * sizeof(float));
            float* tail = window.data() + (windowLength - step);
            // The tail is zeroed before reading, so a window running past the end of the audio is
            // zero-padded instead of keeping stale samples.
            std::fill(tail, tail + step, 0.0f);
            const int64_t from = start + windowLength - step;
            if (from < sampleCount) audioSource.copySamples(tail, from, std::min(step, sampleCount - from));
        } else {
            // Any other start (the first window, or a step at least as long as the window) is read
            // from scratch into a zeroed buffer.
            std::fill(window.begin(), window.end(), 0.0f);
            audioSource.copySamples(window.data(), start, std::min(sampleCount - start, windowLength));
        }
        previousStart = start;
    };

    SegmentationOutput output;
    output.numSpeakers = localSpeakers;
    // Once the handler asks to stop it is no longer called, but segmentation still runs over the
    // rest of the audio and fills the output.
    bool handlerActive = static_cast<bool>(chunkHandler);
    int64_t nextStart = 0;
    bool firstBatch = true;
    // Window starts are 0, step, 2·step and so on while below sampleCount, so the last window may
    // reach past the end. For example, 100000 samples with step 16000 give starts 0 to 96000:
    // seven windows, one batch under a limit of 32.
    while (nextStart < sampleCount) {
        if (firstBatch) checkCancellation(stop);
        firstBatch = false;
        starts.clear();
        for (; starts.size() < static_cast<std::size_t>(batchLimit) && nextStart < sampleCount;
             nextStart += step) {
            starts.push_back(nextStart);
        }
        const int64_t n = static_cast<int64_t>(starts.size());
        // The pool key carries both the batch size and the window length, so a short final batch
        // gets a buffer of its own shape.
        const auto input = memoryOptimizer_->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(windowLength),
            {n, 1, windowLength}, ml::DataType::float32);
        const auto prepareStart = std::chrono::steady_clock::now();
        float* rows = input.data<float>();
        // Rows are written stride[0] elements apart rather than windowLength apart, so any padding
        // between rows is left untouched.
        const int64_t rowStride = input.strides()[0];  // aligned arrays may pad their rows
        for (int64_t i = 0; i < n; ++i) {
            fill(starts[static_cast<std::size_t>(i)]);
            std::memcpy(rows + i * rowStride, window.data(),
                        static_cast<std::size_t>(windowLength) * sizeof(float));
        }
        prepareMilliseconds += millisecondsSince(prepareStart);
        windowCount += n;

        // Cancellation is checked before each prediction, and again after each batch is decoded.
        checkCancellation(stop);
        const auto predictionStart = std::chrono::steady_clock::now();
        const auto prediction =
            segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", input}}));
        predictionMilliseconds += millisecondsSince(predictionStart);

        const ml::MultiArray scores = selectOutput(prediction);
        const ml::Shape& shape = scores.shape();
        if (shape.size() != 2 && shape.size() != 3) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            bracketed(shape));
        }
        // A two-dimensional output is read as a single window of frames by classes, so the batch
        // check below passes it only when the batch held one window.
        const int64_t batch = shape.size() == 3 ? shape[0] : 1;
        const int64_t frames = shape[shape.size() - 2];
        const int64_t classes = shape[shape.size() - 1];
        // Each window needs its own row: decoding fewer rows would drop windows without a word.
        if (batch != n) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model returned " + std::to_string(batch) + " windows for a batch of " +
                std::to_string(n) + " (output shape " + bracketed(shape) + ")");
        }
        // Integer outputs and empty frame or class axes are refused. More than eight classes is
        // only logged, and the extra classes are folded into class 7 below.
        if (frames < 1 || classes < 1 || scores.dataType() == ml::DataType::int32) {
            throw OfflineDiarizationError::processingFailed("Unusable segmentation output: shape " +
                                                            bracketed(shape) + ", " +
                                                            std::string(ml::dataTypeName(scores.dataType())));
        }
        if (classes > static_cast<int64_t>(powerset().size())) {
            logger_.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                          std::to_string(powerset().size()) + " powerset entries available");
        }
        // Every batch must report the same frame count, because output keeps a single numFrames
        // and frameDuration for all chunks.
        if (output.numFrames != 0 && output.numFrames != frames) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model changed its frame count from " + std::to_string(output.numFrames) +
                " to " + std::to_string(frames));
        }
        output.numFrames = frames;
        // Frames divide the window evenly; for example, a 10 s window with 589 frames gives about
        // 0.017 s per frame.
        const double frameDuration = settings.windowDurationSeconds / static_cast<double>(frames);
        output.frameDuration = frameDuration;
        std::vector<float> copied;
        const float* values = nullptr;
        // Contiguous float32 scores are read in place. Other layouts or types are first converted
        // to a packed float copy, so the indexing below can assume row-major batch, frame, class
        // order.
        if (scores.dataType() == ml::DataType::float32 && scores.isContiguous()) {
            values = scores.data<float>();
        } else {
            copied = scores.toFloats();
            values = copied.data();
        }
        // One frame's scores, then its log-probabilities, and its probabilities: reused for every frame.
        std::vector<float> row(static_cast<std::size_t>(classes)),
            probabilities(static_cast<std::size_t>(classes));

        // batch equals n here, so starts[b] is the start sample of window b.
        for (int64_t b = 0; b < batch; ++b) {
            const int64_t start = starts[static_cast<std::size_t>(b)];
            SegmentationChunk chunk;
            // chunkIndex counts windows across all batches, matching the chunk's position in the
            // output vectors.
            chunk.chunkIndex = output.numChunks;
            chunk.chunkOffsetSeconds = static_cast<double>(start) / static_cast<double>(settings.sampleRate);
            chunk.frameDuration = frameDuration;
            chunk.logProbs =
                WindowFrames(static_cast<std::size_t>(frames), static_cast<std::size_t>(classes));
            chunk.speakerWeights = WindowFrames(static_cast<std::size_t>(frames), localSpeakers);
            for (int64_t f = 0; f < frames; ++f) {
                const float* scoresOfFrame = values + (b * frames + f) * classes;
                std::copy(scoresOfFrame, scoresOfFrame + classes, row.begin());
                std::size_t best = 0;
                float maximum = std::numeric_limits<float>::lowest();
                // On a tie the lowest class index is kept, because only a strictly greater score
                // replaces the best.
                for (std::size_t c = 0; c < row.size(); ++c) {
                    if (!std::isfinite(row[c])) {
                        throw OfflineDiarizationError::processingFailed(
                            "Segmentation output holds a non-finite value");
                    }
                    if (row[c] > maximum) {
                        maximum = row[c];
                        best = c;
                    }
                }
                // Subtracting the log-sum-exp turns raw scores into log-softmax values, so the
                // probabilities sum to 1. For example, scores 0 and ln 3 give probabilities 0.25
                // and 0.75.
                const float logSum = VDSPOperations::logSumExp(row);
                for (std::size_t c = 0; c < row.size(); ++c) {
                    row[c] -= logSum;
                    probabilities[c] = std::exp(row[c]);
                }
                for (std::size_t c = 0; c < std::min<std::size_t>(row.size(), 8); ++c) {
                    diagnostics.classProbability[c] += probabilities[c];
                }
                if (best < 8) ++diagnostics.classFrames[best];
                // Any class past 7 maps to class 7, the all-speakers entry.
                const std::size_t k = std::min<std::size_t>(best, 7);
                const auto weights = chunk.speakerWeights[static_cast<std::size_t>(f)];
                // Hard assignment: each speaker of the top class gets weight 1 and the others keep
                // 0. For example, class 5 sets speakers 0 and 2.
                for (const int speaker : powerset()[k]) weights[static_cast<std::size_t>(speaker)] = 1.0f;
                if (!powerset()[k].empty()) {
                    // For a speech frame, the winning figure is the probability of class k, the
                    // class whose speakers were just marked.
                    const double winning = probabilities[std::min(k, probabilities.size() - 1)];
                    ++diagnostics.speechFrames;
                    diagnostics.winningSum += winning;
                    diagnostics.winningMin = std::min(diagnostics.winningMin, winning);
                    diagnostics.winningMax = std::max(diagnostics.winningMax, winning);
                    for (std::size_t t = 0; t < Diagnostics::thresholds.size(); ++t) {
                        if (winning >= Diagnostics::thresholds[t]) ++diagnostics.reached[t];
                    }
                    diagnostics.emptyOnSpeech += probabilities[0];
                }
                // This count uses the total speech probability rather than the top class. A frame
                // whose top class is empty can still count: with threshold 0.5, class 0 winning at
                // 0.4 gives 0.6.
                if (std::clamp(1.0 - probabilities[0], 0.0, 1.0) >= settings.speechOnsetThreshold) {
                    ++diagnostics.maskSpeechFrames;
                }
                // The stored log-probabilities are the normalised values, not the raw model
                // scores.
                std::copy(row.begin(), row.end(), chunk.logProbs[static_cast<std::size_t>(f)].begin());
            }
            // The offset, log-probabilities and weights are appended together, keeping the output
            // vectors parallel by chunk index.
            output.chunkOffsets.push_back(chunk.chunkOffsetSeconds);
            output.logProbs.push_back(chunk.logProbs);
            output.speakerWeights.push_back(chunk.speakerWeights);
            ++output.numChunks;
            // Debug only: counts the frames of the first window assigned to each local speaker.
            // Weights are 0 or 1, so any threshold in (0, 1] counts exactly the assigned frames.
            if (chunk.chunkIndex == 0) {
                std::array<int64_t, localSpeakers> counts{};
                for (const auto& weights : chunk.speakerWeights) {
                    for (std::size_t s = 0; s < counts.size(); ++s)
                        counts[s] += weights[s] >= settings.speechOnsetThreshold;
                }
                logger_.debug("Chunk 0 speaker frame counts: " + bracketed(counts));
            }
            if (handlerActive && chunkHandler(chunk) == SegmentationChunkContinuation::stop)
                handlerActive = false;
        }
        checkCancellation(stop);
    }

    // Logged once after all batches. numFrames and frameDuration come from the last batch, which
    // the frame-count check kept equal to every other batch.
    diagnostics.log(logger_, output.numChunks, output.numFrames, output.frameDuration);
    if (windowCount > 0) {
        const double count = static_cast<double>(windowCount);
        const std::string line = "Segmentation timings: windows=" + std::to_string(windowCount) +
                                 " prepareTotal=" + fixedDecimal(prepareMilliseconds, 2) +
                                 "ms (perWindow=" + fixedDecimal(prepareMilliseconds / count, 4) +
                                 "ms) predictionTotal=" + fixedDecimal(predictionMilliseconds, 2) +
                                 "ms (perWindow=" + fixedDecimal(predictionMilliseconds / count, 4) + "ms)";
        logger_.debug(line);
        // The timing line goes both to this processor's logger and, through emitProfileLog, to the
        // shared segmentation logger.
        emitProfileLog(line, sharedLogger());
    }
    return output;
}

}  // namespace vocalith
