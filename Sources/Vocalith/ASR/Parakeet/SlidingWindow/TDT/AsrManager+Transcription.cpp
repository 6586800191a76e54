/*
 * Runs decoding for two callers. `transcribeWithState` validates a whole recording and hands
 * anything longer than one model window to `transcribeLong`. Otherwise it zero-pads the audio to
 * the window, decodes once, and builds an `ASRResult` with text, clamped mean confidence and token
 * timings. `transcribeChunk` decodes one window of a sliding-window run. When earlier tokens come
 * with frames, it resets the decoder and gates emission to start shortly before the previous
 * trailing word. It then reconciles the seam and removes duplicated tokens. It returns chunk-local
 * timestamps together with how many trailing previous tokens the caller must retract.
 */
#include <algorithm>
#include <cctype>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, std::stop_token stop) {
    // Validation runs before any buffer work: the manager must be ready, the sample rate must be
    // positive, and the audio must reach the minimum length.
    if (!isAvailable()) throw ASRError::notInitialized();
    if (config_.sampleRate <= 0) {
        throw ASRError::processingFailed("Invalid sample rate: " + std::to_string(config_.sampleRate));
    }
    const auto n = static_cast<int64_t>(samples.size());
    if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    // Audio longer than one model window takes the chunked path instead of being truncated.
    if (n > ASRConstants::maxModelSamples) {
        // Read where it lies: the caller's array outlives this call, which joins every chunk task.
        return transcribeLong(std::make_shared<ArrayViewAudioSampleSource>(samples), n, start, language,
                              stop);
    }

    // The real audio rounded up to whole encoder frames where that stays inside the window, then zeros.
    const int64_t aligned = ASRConstants::calculateEncoderFrames(n) * ASRConstants::samplesPerEncoderFrame;
    // For example, if a frame were 100 samples, n = 250 would give aligned = 300 and the last
    // partial frame would count as whole; if rounding would pass the window size, n is used as is.
    const int64_t actualLength = aligned > n && aligned <= ASRConstants::maxModelSamples ? aligned : n;
    std::vector<float> window = samples;
    // The window is always full size; `actualLength` tells inference how much of it is real audio.
    window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);

    const InferenceResult decoded = executeMLInferenceWithTimings(window, actualLength, std::nullopt, decoderState, 0,
                                                                  true, 0, language, std::nullopt, std::nullopt, stop);
    const TdtHypothesis& h = decoded.hypothesis;
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = convertTokensToText(h.ySequence);
    // Text made only of whitespace counts as empty, which yields the minimum confidence.
    const bool isEmpty = text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;

    ASRResult result;
    result.text = text;
    result.confidence = calculateConfidence(static_cast<int64_t>(h.ySequence.size()), isEmpty, h.tokenConfidences);
    // The duration uses the original sample count, not the padded window.
    result.duration = double(n) / double(config_.sampleRate);
    result.processingTime = processingTime;
    result.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    return result;
}

AsrManager::ChunkTranscription AsrManager::transcribeChunk(
    const std::vector<float>& samples, TdtDecoderState& decoderState, const std::vector<int64_t>& previousTokens,
    const std::optional<std::vector<int64_t>>& previousTokenTimestamps, int64_t globalFrameOffset, bool isLastChunk,
    std::optional<Language> language) {
    auto [window, actualLength] = frameAlignedAudio(samples, previousTokens.empty());
    // Short windows are padded with zeros to the full model size, as in `transcribeWithState`.
    if (static_cast<int64_t>(window.size()) < ASRConstants::maxModelSamples) {
        window.resize(static_cast<std::size_t>(ASRConstants::maxModelSamples), 0.0f);
    }
    const Vocabulary vocab = vocabulary();
    const auto piecesOf = [&](const std::vector<int64_t>& ids) {
        std::vector<std::string> pieces;
        pieces.reserve(ids.size());
        for (int64_t id : ids) {
            const auto entry = vocab.find(id);
            pieces.push_back(entry == vocab.end() ? std::string() : entry->second);
        }
        return pieces;
    };

    std::optional<int64_t> emitAfter;
    std::optional<int64_t> initialTimeIndex;
    std::optional<int64_t> trailingWordStart;
    std::vector<std::string> previousPieces;
    // Continuation needs both earlier tokens and their frames; without frames the decoder state is
    // kept and no emission gate is set.
    const bool continuation = !previousTokens.empty() && previousTokenTimestamps.has_value();
    if (continuation) {
        const auto& frames = *previousTokenTimestamps;
        // The anchor defaults to the latest previous frame, or 0 when the frame list is empty.
        const int64_t largest = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
        int64_t anchor = largest;
        // The trailing word can only be located when there is one frame per previous token; the
        // anchor then moves to that word's first frame.
        if (frames.size() == previousTokens.size()) {
            previousPieces = piecesOf(previousTokens);
            trailingWordStart = trailingWordStartIndex(previousPieces);
            if (trailingWordStart) anchor = frames[static_cast<std::size_t>(*trailingWordStart)];
        }
        // The anchor is converted to chunk-local frames and moved five frames earlier, with a
        // floor of 0. For example, anchor 410 with offset 400 gives 5, and anchor 402 gives 0.
        emitAfter = std::max<int64_t>(0, anchor - globalFrameOffset - 5);
        initialTimeIndex = 0;
        // A continuation decodes from a fresh state starting at time index 0; emission is held
        // back only by `emitAfter`.
        decoderState = TdtDecoderState(decoderLayerCount());
    }

    const InferenceResult decoded = executeMLInferenceWithTimings(window, actualLength, std::nullopt, decoderState, 0,
                                                                  isLastChunk, 0, language, emitAfter, initialTimeIndex);
    const TdtHypothesis& h = decoded.hypothesis;
    std::vector<int64_t> tokens = h.ySequence;
    std::vector<int64_t> timestamps = h.timestamps;
    std::vector<float> confidences = h.tokenConfidences;
    std::vector<int64_t> globalFrames;
    globalFrames.reserve(timestamps.size());
    // Global frames put current tokens on the same scale as the previous tokens' frames for the
    // seam and dedup comparisons.
    for (int64_t t : timestamps) globalFrames.push_back(t + globalFrameOffset);

    std::vector<int64_t> previous = previousTokens;
    std::optional<std::vector<int64_t>> previousFrames = previousTokenTimestamps;
    int64_t droppedPrevious = 0;
    const auto dropFront = [](auto& list, int64_t count) {
        list.erase(list.begin(), list.begin() + std::min<int64_t>(count, static_cast<int64_t>(list.size())));
    };
    // A trailing word exists, so this window re-decodes it; seam reconciliation decides which copy
    // survives.
    if (trailingWordStart) {
        std::vector<int64_t> suppressedFrames;
        for (int64_t t : h.suppressedTimestamps) suppressedFrames.push_back(t + globalFrameOffset);
        const SeamDrop drop = reconcileFinalWindowSeam(previousTokens, *previousTokenTimestamps, *trailingWordStart,
                                                       tokens, globalFrames, piecesOf(tokens), previousPieces,
                                                       piecesOf(h.suppressedTokens), suppressedFrames, 5, 10);
        // Leading current tokens are dropped from all four parallel arrays together so they stay
        // aligned.
        dropFront(tokens, drop.droppedCurrent);
        dropFront(timestamps, drop.droppedCurrent);
        dropFront(globalFrames, drop.droppedCurrent);
        dropFront(confidences, drop.droppedCurrent);
        // Deduplication compares only against text before the trailing word, since the seam step
        // has already handled that word.
        previous.resize(static_cast<std::size_t>(*trailingWordStart));
        previousFrames->resize(static_cast<std::size_t>(*trailingWordStart));
        if (drop.droppedPrevious > 0 || drop.droppedCurrent > 0) {
            logger_.debug("Window seam: dropped " + std::to_string(drop.droppedPrevious) +
                          " trailing previous token(s), " + std::to_string(drop.droppedCurrent) +
                          " leading current token(s)");
        }
        droppedPrevious = drop.droppedPrevious;
    }

    if (!previous.empty() && !tokens.empty()) {
        // At most 12 tokens of overlap are considered. Frame tolerance is 10 for a continuation
        // and 25 otherwise. Current frames are passed only when previous frames exist.
        const Deduplicated deduplicated = removeDuplicateTokenSequence(
            previous, tokens, 12, previousFrames, previousFrames ? std::optional(globalFrames) : std::nullopt,
            continuation ? 10 : 25, installed()->punctuationTokenIds);
        if (deduplicated.removedCount > 0) {
            tokens = deduplicated.deduped;
            // Timestamps and confidences are trimmed by the same count as the deduplicated tokens.
            dropFront(timestamps, deduplicated.removedCount);
            dropFront(confidences, deduplicated.removedCount);
        }
    }
    // The returned timestamps are chunk-local; `droppedPrevious` tells the caller how many
    // trailing previous tokens to retract.
    return {std::move(tokens), std::move(timestamps), std::move(confidences), decoded.encoderSequenceLength,
            droppedPrevious};
}

}  // namespace vocalith
