/*
 * Transcribes a recording longer than one model window by cutting it into overlapping chunks and
 * decoding them in parallel. `process` builds a worker pool from the caller and its clones, and
 * sends v3-family models without mel context to dual-decode arbitration when the config asks for
 * it. Otherwise it plans chunk starts, reads each window from `sampleSource` and hands it to a
 * free worker on a private thread pool. `Finished` carries results and exceptions back to the
 * dispatching thread, which files them by chunk index. Once every task has ended, the chunks are
 * merged in order, seam duplicates and gaps are repaired, and `buildResult` turns the tokens into
 * text.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <variant>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/ProfilingLog.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {

namespace {

// Samples per encoder frame; every sample-to-frame conversion and frame alignment below divides or
// rounds by this.
constexpr int64_t chunkProcessorFrame = ASRConstants::samplesPerEncoderFrame;

// Finished chunk tasks, handed from the workers to the dispatching thread.
class Finished {
  public:
    // Holds either a chunk's tokens or the exception its task threw, so the dispatcher sees
    // failures in the same order it sees results.
    void push(std::variant<ChunkProcessor::TaskResult, std::exception_ptr> outcome) {
        {
            const std::lock_guard lock(mutex_);
            done_.push_back(std::move(outcome));
        }
        // Notifies after the lock is released, so a woken waiter does not block straight away on
        // the mutex.
        ready_.notify_all();
    }

    // The next finished task; a stop of the group (a failed sibling or the caller's cancellation) wakes
    // the wait, and with nothing delivered ends it with CancellationError.
    ChunkProcessor::TaskResult next(const std::stop_token& stop) {
        std::unique_lock lock(mutex_);
        // Returns when a result is queued or the group's stop is requested; already queued results
        // are still handed out after a stop.
        ready_.wait(lock, stop, [&] { return !done_.empty(); });
        if (done_.empty()) throw CancellationError();
        auto outcome = std::move(done_.front());
        done_.pop_front();
        // A worker's exception resurfaces here on the dispatching thread, ending `process`.
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        return std::move(std::get<ChunkProcessor::TaskResult>(outcome));
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<std::variant<ChunkProcessor::TaskResult, std::exception_ptr>> done_;
};

// Overlap ranges, in frames, of consecutive chunks given by their own starts and nominal ends.
ChunkProcessor::SeamRanges seamRangesOf(const std::vector<std::pair<int64_t, int64_t>>& spans) {
    ChunkProcessor::SeamRanges seams;
    // Fewer than two spans give no seams. For example, with 1280-sample frames, spans (0, 240000)
    // and (200000, ...) give the seam [156, 188]: the next start is floored and the previous end
    // is rounded up, so partial frames count as overlap.
    for (std::size_t i = 1; i < spans.size(); ++i) {
        seams.emplace_back(spans[i].first / chunkProcessorFrame,
                           (spans[i - 1].second + chunkProcessorFrame - 1) / chunkProcessorFrame);
    }
    return seams;
}

}  // namespace

ChunkProcessor ChunkProcessor::forRecording(std::shared_ptr<const AudioSampleSource> source,
                                            int64_t totalSamples) {
    // Fields not set here keep their declared defaults.
    ChunkProcessor processor;
    processor.sampleSource = std::move(source);
    processor.totalSamples = totalSamples;
    return processor;
}

std::vector<TokenEntry> ChunkProcessor::tokenEntries(const AsrManager::InferenceResult& decoded) {
    const TdtHypothesis& h = decoded.hypothesis;
    // An empty decode yields no tokens before the arrays are checked, so an empty window never
    // throws.
    if (h.ySequence.empty() || decoded.encoderSequenceLength == 0) return {};
    const std::size_t count = h.ySequence.size();
    if (h.timestamps.size() != count || h.tokenConfidences.size() != count) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    // Durations are optional: a missing or mismatched duration list gives zero durations rather
    // than an error.
    const bool durations = h.tokenDurations.size() == count;
    std::vector<TokenEntry> tokens;
    tokens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tokens.push_back(
            {h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    }
    return tokens;
}

std::optional<ChunkProcessor::WorkerPool> ChunkProcessor::makeWorkerPool(AsrManager& manager,
                                                                         int64_t count) const {
    // A count below one gives no pool at all.
    if (count < 1) return std::nullopt;
    WorkerPool pool;
    // The caller is member 0 but is not owned; only clones go into `clones`, which keeps the raw
    // `members` pointers alive as long as the pool lives.
    pool.members.push_back(&manager);
    if (count == 1) return pool;
    for (int64_t i = 1; i < count; ++i) {
        std::unique_ptr<AsrManager> clone = manager.makeWorkerClone();
        // One failed clone abandons the whole pool; the clones made so far are destroyed along
        // with the local `pool`.
        if (!clone) return std::nullopt;
        pool.members.push_back(clone.get());
        pool.clones.push_back(std::move(clone));
    }
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(count));
    return pool;
}

ASRResult ChunkProcessor::buildResult(AsrManager& manager, const std::vector<TokenEntry>& tokens,
                                      std::chrono::steady_clock::time_point startTime) const {
    // Measured from the caller's start time, so planning and decoding count, but text conversion
    // and timing creation do not.
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    std::vector<int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    ids.reserve(tokens.size());
    timestamps.reserve(tokens.size());
    durations.reserve(tokens.size());
    confidences.reserve(tokens.size());
    for (const TokenEntry& token : tokens) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    // An empty or whitespace-only text counts as empty for the confidence calculation.
    const bool isEmpty = result.text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    result.confidence = manager.calculateConfidence(static_cast<int64_t>(ids.size()), isEmpty, confidences);
    // The duration of the whole recording, not of the span the tokens cover.
    result.duration = double(totalSamples) / double(manager.config().sampleRate);
    result.processingTime = processingTime;
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    return result;
}

std::vector<TokenEntry> ChunkProcessor::mergeInOrder(std::vector<std::vector<TokenEntry>> chunks,
                                                     const Vocabulary& vocabulary) const {
    if (chunks.empty()) return {};
    // Both vocabulary-derived sets are built once and shared by every merge.
    const std::optional<TokenIdSet> splice = spliceSafeTokenIds(vocabulary);
    const std::optional<CaseVariantMap> variants = caseVariantCanonicalIds(vocabulary);
    std::vector<TokenEntry> tokens = std::move(chunks.front());
    // Chunks fold left to right into the first chunk, so each chunk is merged against the whole
    // transcript before it.
    for (std::size_t i = 1; i < chunks.size(); ++i) mergeInto(tokens, chunks[i], splice, variants);
    return tokens;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    const ASRConfig& config = manager.config();
    const int64_t wished = std::max<int64_t>(config.parallelChunkConcurrency, 1);
    std::optional<WorkerPool> made = makeWorkerPool(manager, wished);
    // Without a pool, every chunk runs on the caller alone.
    WorkerPool pool = made ? std::move(*made) : WorkerPool{{&manager}, {}};

    const std::optional<AsrModelVersion> version = manager.modelVersion();
    const bool melContext = manager.melChunkContext();
    // With no known version, the decoder state is built with two layers.
    const int64_t decoderLayers = version ? version->decoderLayers() : 2;
    const bool v3Family = version && version->isV3Family();
    if (config.dualDecodeArbitration && !melContext && v3Family) {
        return processWithDualDecodeArbitration(manager, pool.members, decoderLayers,
                                                ASRConstants::maxModelSamples, version, startTime,
                                                progressHandler, language, stop);
    }

    const ChunkLayout layout = chunkLayout(melContext, version);
    // Silence-aligned starts are used for v3 models without mel context or for layouts with a
    // warm-up prefix; otherwise starts are regular stride steps.
    const std::vector<ChunkStartDecision> plan =
        (!melContext && v3Family) || layout.warmupPrefixSamples > 0
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                        layout.warmupPrefixSamples > 0)
            : regularChunkStarts(layout.strideSamples);
    const bool speechEndBound = version && (v3Family || *version == AsrModelVersion::tdtJa);
    // For v3 and the Japanese TDT model, the last window is cut at the detected end of speech
    // instead of the recording's end.
    const int64_t speechEnd = speechEndBound ? speechEndSamples() : totalSamples;

    // Every window the recognisers encode for this recording (the plan's, seam repairs, empty-decode
    // retries): what the work costs in model calls, told in the profiling line at the end.
    const auto encodedWindows = [&pool] {
        int64_t count = 0;
        for (const AsrManager* member : pool.members) count += member->encodedWindowCount();
        return count;
    };
    // A baseline taken before any chunk, so the logged count covers only this call's encodes,
    // retries and repairs included.
    const int64_t encodedBefore = encodedWindows();

    const auto poolSize = static_cast<int64_t>(pool.members.size());
    std::vector<std::optional<std::vector<TokenEntry>>> slots;
    std::vector<std::pair<int64_t, int64_t>> spans;
    std::deque<int64_t> freeWorkers;
    for (int64_t w = 0; w < poolSize; ++w) freeWorkers.push_back(w);
    int64_t inFlight = 0;
    int64_t k = 0;
    Finished finished;

    {
        // Threads of this call's own, so that a caller that is itself a pool job cannot starve its chunks.
        ThreadPool threads(static_cast<std::size_t>(poolSize));
        TaskGroup group(static_cast<std::size_t>(poolSize), stop, threads);
        // Blocks for one finished task and files it by chunk index, so chunks that finish out of
        // order still merge in order; its worker goes back to the free queue.
        const auto collectNextResult = [&] {
            if (inFlight < 1) return;
            TaskResult result = finished.next(group.stopToken());
            slots[static_cast<std::size_t>(result.index)] = std::move(result.tokens);
            freeWorkers.push_back(result.workerIndex);
            --inFlight;
        };

        ChunkStartDecision current = plan.front();
        while (current.start < totalSamples) {
            checkCancellation(stop);
            const int64_t s = current.start;
            // Only later chunks take a warm-up prefix, capped at `s` so the read never starts
            // before sample 0.
            int64_t prefix = k >= 1 && current.useWarmupPrefix ? std::min(s, layout.warmupPrefixSamples) : 0;
            // For the final window, the prefix grows to fill the model window with earlier audio,
            // frame-aligned. For example, with 1280-sample frames, chunkSamples 240000, s 400000
            // and speech ending at 430000, remaining is 30000, room is 209920, and the prefix
            // becomes min(209920, 399360) = 209920.
            if (speechEndBound &&
                s + std::max(layout.chunkSamples - prefix, chunkProcessorFrame) >= totalSamples && s >= 1) {
                const int64_t remaining = std::min(totalSamples, speechEnd) - s;
                if (remaining >= 1) {
                    const int64_t room =
                        (layout.chunkSamples - remaining) / chunkProcessorFrame * chunkProcessorFrame;
                    if (room >= chunkProcessorFrame)
                        prefix =
                            std::max(prefix, std::min(room, s / chunkProcessorFrame * chunkProcessorFrame));
                }
            }
            // Each chunk owns at least one frame of audio, however large the prefix.
            const int64_t ownLength = std::max(layout.chunkSamples - prefix, chunkProcessorFrame);
            const int64_t nominalEnd = s + ownLength;
            const int64_t clippedEnd = std::min(nominalEnd, totalSamples);
            if (s >= clippedEnd) break;
            const int64_t readEnd =
                speechEndBound && nominalEnd >= totalSamples ? std::min(speechEnd, clippedEnd) : clippedEnd;
            if (s >= readEnd) break;
            // Mel context is used only when there is no prefix, and never for the first chunk.
            const int64_t context = prefix == 0 && k >= 1 ? layout.melContextSamples : 0;
            const int64_t readStart = s - std::max(prefix, context);
            // Room for the whole window at once: the task pads it without moving the samples.
            std::vector<float> samples;
            samples.reserve(
                static_cast<std::size_t>(std::max(readEnd - readStart, ASRConstants::maxModelSamples)));
            samples.resize(static_cast<std::size_t>(readEnd - readStart), 0.0f);
            sampleSource->copySamples(samples.data(), readStart, readEnd - readStart);

            // Bounds in-flight tasks to the pool size: with no free worker, this waits for one
            // result first.
            if (freeWorkers.empty()) collectNextResult();
            const int64_t w = freeWorkers.front();
            freeWorkers.pop_front();
            // The slot is reserved before dispatch, so `k` indexes both `slots` and `spans`.
            slots.emplace_back();
            spans.emplace_back(s, clippedEnd);
            const bool isLastChunk = nominalEnd >= totalSamples;
            // Frames count from the window's first sample, context included: the decoder skips the context
            // frames, so the chunk's own first frame lands on s / 1280.
            const int64_t offset = readStart;
            const std::optional<int64_t> emitAfter =
                prefix > 0 ? std::optional(s / chunkProcessorFrame) : std::nullopt;
            AsrManager* worker = pool.members[static_cast<std::size_t>(w)];
            // `finished` is captured by reference; this holds because `group.wait()` runs before
            // `finished` leaves scope.
            group.run([&finished, worker, samples = std::move(samples), decoderLayers, context, offset,
                       isLastChunk, language, emitAfter, k, w](std::stop_token token) mutable {
                try {
                    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
                    const auto n = static_cast<int64_t>(samples.size());
                    // The model always gets a full window; the zero padding fits the capacity
                    // reserved above, and `n` keeps the real length.
                    if (n < ASRConstants::maxModelSamples)
                        samples.resize(ASRConstants::maxModelSamples, 0.0f);
                    // The decoder counts frames from the window's start and skips the context frames itself.
                    const int64_t frames = ASRConstants::calculateEncoderFrames(n);
                    const AsrManager::InferenceResult decoded = worker->executeMLInferenceWithTimings(
                        samples, n, frames, state, context / chunkProcessorFrame, isLastChunk,
                        offset / chunkProcessorFrame, language, emitAfter,
                        emitAfter ? std::optional<int64_t>(0) : std::nullopt, token);
                    finished.push(TaskResult{k, tokenEntries(decoded), w});
                } catch (...) {
                    finished.push(std::current_exception());
                    // The exception goes to `finished` so the dispatcher wakes, then is rethrown
                    // so the group sees the failure and stops the other tasks.
                    throw;
                }
            });
            ++inFlight;
            ++k;

            // Progress is reported for each non-final chunk, as the fraction of the recording it
            // reaches.
            if (progressHandler && nominalEnd < totalSamples) {
                progressHandler(std::clamp(double(clippedEnd) / double(totalSamples), 0.0, 1.0));
            }
            // The chunk that reaches the end is the last one dispatched.
            if (nominalEnd >= totalSamples) break;
            current = k < static_cast<int64_t>(plan.size())
                          ? plan[static_cast<std::size_t>(k)]
                          : ChunkStartDecision{s + layout.strideSamples, false};
            // A plan always moves forward; anything else would decode the same audio forever.
            if (current.start <= s) current = {s + layout.strideSamples, false};
            // Collects one result before reading the next window whenever every worker is busy.
            if (freeWorkers.empty() && inFlight >= 1) collectNextResult();
        }
        // Drains every outstanding task; cancellation is checked between results.
        while (inFlight >= 1) {
            checkCancellation(stop);
            collectNextResult();
        }
        // All tasks have ended before the thread pool and `finished` are destroyed.
        group.wait();
    }

    std::vector<std::vector<TokenEntry>> chunks;
    for (auto& slot : slots) {
        if (slot) chunks.push_back(std::move(*slot));
    }
    std::vector<TokenEntry> tokens;
    // A single chunk needs no merge or seam work, only monotonic timestamps.
    if (chunks.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(chunks.front()));
    } else if (chunks.size() >= 2) {
        const Vocabulary vocabulary = manager.vocabulary();
        tokens = enforceMonotonicTimestamps(mergeInOrder(std::move(chunks), vocabulary));
        // Limiting duplicate collapse to the chunk overlaps keeps real repeated words elsewhere.
        tokens = collapseSeamWordDuplicates(tokens, vocabulary, seamRangesOf(spans));
        if (tokens.size() >= 2 && config.seamGapRepair) {
            const float threshold = adaptiveSpeechRmsThreshold();
            // Gap repair decodes on the whole pool, reusing the chunk workers.
            tokens =
                repairSeamGaps(tokens, *pool.members.front(), decoderLayers, ASRConstants::maxModelSamples,
                               config.seamGapRepairMinGapSeconds, threshold, spliceSafeTokenIds(vocabulary),
                               vocabulary, language, stop, pool.members);
        }
    }
    // Planned windows versus windows actually encoded, which includes seam repairs and retries.
    const std::string timings = "Chunk windows: planned=" + std::to_string(k) +
                                " encoded=" + std::to_string(encodedWindows() - encodedBefore);
    logger.debug(timings);
    emitProfileLog(timings, logger);
    return buildResult(manager, tokens, startTime);
}

}  // namespace vocalith
