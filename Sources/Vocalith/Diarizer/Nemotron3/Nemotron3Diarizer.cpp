/*
 * Runs the Nemotron 3 diarizer either on streamed audio or over a whole recording, and turns frame
 * probabilities into speaker turns. Streamed samples go into the frontend, which offers feature
 * chunks. Each chunk runs through the models and then the state updater, which uses the context
 * widths and returns 10 ms probability rows. `finishStream` drains the remaining audio once and
 * refuses further audio until `reset`. `processComplete` resets the stream, computes all mel
 * frames up front, and can fill chunks without speech with zeros instead of running them.
 */
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;
// This gives elapsed wall time in seconds on the monotonic clock, used for the profile fields.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// The updater, state and frontend are built from the member `config_`, because the parameter has
// already been moved from.
Nemotron3Diarizer::Nemotron3Diarizer(Nemotron3Config config, Nemotron3Models models)
    : config_(std::move(config)), models_(std::move(models)), updater_(config_, models_.silenceEmbedding()),
      state_(config_), frontend_(config_) {}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    // `finishing_` stays set from the first `finishStream` call, even if the drain throws, until
    // `reset`.
    if (finishing_) throw Nemotron3Error::invalidState("audio appended after finishStream; reset first");
    frontend_.append(samples);
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::processBufferedAudio() { return runChunks(false); }

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::finishStream() {
    // A second call returns nothing instead of running the final chunks again. If `runChunks`
    // throws, `streamFinished_` stays false, so a later call tries the drain again.
    if (streamFinished_) return {};
    finishing_ = true;
    auto results = runChunks(true);
    streamFinished_ = true;
    return results;
}

void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    frontend_.reset();
    finishing_ = false;
    streamFinished_ = false;
    streamedFrameCount_ = 0;
    pending_.clear();
}

Nemotron3ChunkResult Nemotron3Diarizer::runChunk(const std::vector<float>& features, std::int64_t length,
                                                 std::int64_t leftOffset, std::int64_t rightOffset,
                                                 PipelineProfile* profile) {
    auto start = Clock::now();
    const auto output = config_.splitGraph ? models_.runSplit(features, length, state_, config_)
                                           : models_.run(features, length, state_, config_);
    const std::int64_t s = config_.subsamplingFactor;
    // The left offset rounds to the nearest encoder frame and the right offset rounds up. With s =
    // 8, an offset of 12 gives 2 either way, but a right offset of 1 still costs a whole encoder
    // frame.
    const std::int64_t lc = (leftOffset + s / 2) / s;
    const std::int64_t rc = (rightOffset + s - 1) / s;
    if (profile) {
        profile->inferenceSeconds += secondsSince(start);
        profile->inputPrepSeconds += output.inputPrepSeconds;
        profile->predictSeconds += output.predictSeconds;
        profile->readbackSeconds += output.readbackSeconds;
        // The clock restarts here so the state update is timed apart from inference.
        start = Clock::now();
    }
    auto result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength, output.predictions,
                                  output.highResPredictions, lc, rc);
    if (profile) profile->stateUpdateSeconds += secondsSince(start);
    return result;
}

std::vector<Nemotron3ChunkResult> Nemotron3Diarizer::runChunks(bool final) {
    // A chunk is consumed only once its rows are safe in `pending_`: a failing chunk is offered again by
    // the next call, and the rows before it are not lost.
    for (int guard = 0; guard < (1 << 30); ++guard) {
        // `peekChunk` leaves the chunk in place; `commit` below removes it only after its result
        // is stored.
        auto chunk = frontend_.peekChunk(final);
        if (!chunk) break;
        auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, nullptr);
        if (final) {
            // The last core is rounded up to whole encoder frames; the timeline ends at the last mel frame.
            const std::int64_t remaining = frontend_.melFramesComputed() - streamedFrameCount_;
            // For example, with 1000 mel frames computed, 960 already streamed and a last chunk of
            // 64 rows, `remaining` is 40, so the chunk is cut to 40 rows.
            if (remaining < result.frameCount) {
                const std::int64_t keep = std::max<std::int64_t>(0, remaining);
                result.probabilities.resize(static_cast<std::size_t>(keep * result.numSpeakers));
                result.frameCount = keep;
            }
        }
        streamedFrameCount_ += result.frameCount;
        pending_.push_back(std::move(result));
        frontend_.commit(*chunk);
    }
    // The pending rows are moved out, and `pending_` is left empty for the next call.
    return std::exchange(pending_, {});
}

Nemotron3ChunkResult Nemotron3Diarizer::step(const std::vector<float>& chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    // The caller's offsets are rounded to encoder frames below; outside the chunk they mean nothing and
    // could overflow that rounding, so they are refused before the model runs.
    const std::int64_t capacity = config_.chunkMelFrames();
    // For fast32 the capacity is 36 * 8 = 288, so offsets from 0 to 288 pass this check.
    if (leftOffsetMel < 0 || rightOffsetMel < 0 || leftOffsetMel > capacity || rightOffsetMel > capacity) {
        throw Nemotron3Error::invalidState("chunk offsets " + std::to_string(leftOffsetMel) + " and " +
                                           std::to_string(rightOffsetMel) + " lie outside a chunk of " +
                                           std::to_string(capacity) + " mel frames");
    }
    return runChunk(chunkFeatures, chunkMelLength, leftOffsetMel, rightOffsetMel, nullptr);
}

Nemotron3Diarizer::CompleteResult Nemotron3Diarizer::processComplete(std::span<const float> samples,
                                                                     const std::optional<std::vector<bool>>& speechMask) {
    // Streaming state and frontend are reset, so any open stream is discarded.
    reset();
    const auto start = Clock::now();
    PipelineProfile profile;

    std::vector<float> mel;
    std::int64_t frameCount = 0;
    if (!samples.empty()) {
        // Empty input skips extraction and leaves frameCount at zero; the cap at the end then
        // returns no rows.
        const auto extractor = Nemotron3StreamingFrontend::makeExtractor(0.97f);
        auto flat = extractor->computeFlatTransposed(samples, 0.0f);
        frameCount = flat.numFrames;
        mel = std::move(flat.mel);
    }
    profile.melSeconds = secondsSince(start);

    const std::int64_t s = config_.subsamplingFactor;
    const std::int64_t S = config_.numSpeakers;
    if (config_.chunkLen <= 0) throw Nemotron3Error::invalidState("a chunk of no frames");
    Nemotron3FeatureLoader loader(config_, std::move(mel), frameCount, frameCount);
    std::vector<float> probabilities;

    for (;;) {
        const auto sliceStart = Clock::now();
        // This is read before `next()` so that it marks the core start of the chunk `next()`
        // returns.
        const std::int64_t coreStart = loader.startFeat;
        const auto chunk = loader.next();
        if (!chunk) break;
        const std::int64_t coreEnd = chunk->coreEnd;
        profile.chunkSliceSeconds += secondsSince(sliceStart);

        bool speech = true;
        // A chunk runs the model if any mask entry in its core range is true. Frames beyond the
        // mask's end count as silence, and without a mask every chunk runs. A skipped chunk leaves
        // `state_` untouched.
        if (speechMask) {
            speech = false;
            const auto maskEnd = std::min<std::int64_t>(static_cast<std::int64_t>(speechMask->size()), coreEnd);
            for (std::int64_t f = coreStart; f < maskEnd && !speech; ++f) speech = (*speechMask)[static_cast<std::size_t>(f)];
        }
        if (speech) {
            auto result = runChunk(chunk->features, chunk->length, chunk->leftOffset, chunk->rightOffset, &profile);
            const auto appendStart = Clock::now();
            probabilities.insert(probabilities.end(), result.probabilities.begin(), result.probabilities.end());
            profile.outputAppendSeconds += secondsSince(appendStart);
            ++profile.chunkCount;
        } else {
            // This uses the same context rounding as `runChunk`. For example, a length of 288 with
            // offsets 0 and 32 gives 36 - 0 - 4 = 32 encoder frames, which is 256 rows of S zeros.
            const std::int64_t encLength = (chunk->length + s - 1) / s;
            const std::int64_t lc = (chunk->leftOffset + s / 2) / s;
            const std::int64_t rc = (chunk->rightOffset + s - 1) / s;
            const std::int64_t rows = std::max<std::int64_t>(encLength - lc - rc, 0) * config_.upsampleFactor;
            probabilities.insert(probabilities.end(), static_cast<std::size_t>(rows * S), 0.0f);
            ++profile.skippedChunks;
        }
    }

    // Rows past the last mel frame, left by rounding the last chunk up, are dropped, as is any
    // partial row.
    const std::int64_t frames = std::min<std::int64_t>(static_cast<std::int64_t>(probabilities.size()) / S, frameCount);
    probabilities.resize(static_cast<std::size_t>(frames * S));
    profile.totalSeconds = secondsSince(start);
    // Only this path records a profile; the streaming paths pass no profile to `runChunk`.
    lastProfile_ = profile;
    return CompleteResult{std::move(probabilities), frames};
}

std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(const std::vector<float>& probabilities,
                                                          std::int64_t frameCount, std::int64_t numSpeakers,
                                                          float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    std::vector<Nemotron3Segment> turns;
    // An infinite frame length would give NaN start times, which cannot be sorted.
    if (numSpeakers <= 0 || frameCount <= 0 || !std::isfinite(frameSeconds)) return turns;
    // Never read past the array, whatever the count claims.
    const std::int64_t rows =
        std::min<std::int64_t>(frameCount, static_cast<std::int64_t>(probabilities.size()) / numSpeakers);
    const auto close = [&](std::int64_t speaker, std::int64_t from, std::int64_t to) {
        // A run shorter than `minDurationSeconds` is dropped; with a minimum of zero every run is
        // kept.
        if (frameSeconds * static_cast<float>(to - from) >= minDurationSeconds) {
            turns.push_back({speaker, frameSeconds * static_cast<float>(from), frameSeconds * static_cast<float>(to)});
        }
    };
    for (std::int64_t speaker = 0; speaker < numSpeakers; ++speaker) {
        std::optional<std::int64_t> runStart;
        for (std::int64_t row = 0; row < rows; ++row) {
            // A probability exactly equal to the threshold counts as inactive.
            const bool active = probabilities[static_cast<std::size_t>(row * numSpeakers + speaker)] > threshold;
            if (active && !runStart) runStart = row;
            if (!active && runStart) {
                close(speaker, *runStart, row);
                runStart.reset();
            }
        }
        // A run still open at the last row ends at `rows`, the end of the data that was read.
        if (runStart) close(speaker, *runStart, rows);
    }
    // Turns are pushed speaker by speaker, so the stable sort keeps speaker order among turns that
    // start at the same time.
    std::stable_sort(turns.begin(), turns.end(),
                     [](const Nemotron3Segment& a, const Nemotron3Segment& b) { return a.startSeconds < b.startSeconds; });
    return turns;
}

}  // namespace vocalith
