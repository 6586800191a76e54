/*
 * Turns incoming audio into overlapping windows and each window's decode into a running
 * transcript. recognitionLoop resamples buffers and hands them to appendSamples, which decodes
 * each window the buffer fully covers; flush decodes the tail once input ends. decodeAndAdvance
 * copies a window under mutex_, releases the lock for processWindow, then advances the window
 * centre and trims samples no later window needs. processWindow decodes outside the lock, removes
 * text the window decoded again, appends new tokens, optionally rescores with vocabulary boosting,
 * and publishes an update. Each locked step compares streamEpoch_ with the value seen earlier, so
 * a reset() during a decode discards that window.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Sample positions become whole encoder frames by truncating division: a window starting at sample
// 144000 starts at stream frame 112 (112.5 rounded down). The same offset goes to transcribeChunk
// and onto the window's timestamps, so the two agree.
constexpr int64_t samplesPerEncoderFrame = 1280;

// Tab, Unicode punctuation or a space separator. U8_NEXT and U8_PREV yield a negative code point
// for an ill-formed byte sequence, and the c >= 0 test keeps such bytes rather than trimming them.
bool isTrimmedAway(UChar32 c) {
    return c == '\t' || (c >= 0 && (u_ispunct(c) || u_charType(c) == U_SPACE_SEPARATOR));
}

// Lower-cased, without punctuation, space separators and tabs at either end.
std::string normalizedWord(std::string_view word) {
    const std::string lower = StringUtils::lowercased(word);
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    int32_t begin = 0;
    // Walks one code point at a time, so a multi-byte punctuation mark is skipped whole; for
    // example "«Hello»," becomes "hello" after both loops.
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmedAway(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        // Passing begin as the lower bound keeps the backward walk out of the already-trimmed
        // front; an all-punctuation word leaves begin equal to length, so the result is empty.
        U8_PREV(bytes, begin, previous, c);
        if (!isTrimmedAway(c)) break;
        end = previous;
    }
    return lower.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::optional<std::string> lastSpaceSeparatedWord(std::string_view text) {
    const auto end = text.find_last_not_of(' ');
    if (end == std::string_view::npos) return std::nullopt;
    const auto space = text.rfind(' ', end);
    const auto begin = space == std::string_view::npos ? 0 : space + 1;
    return std::string(text.substr(begin, end - begin + 1));
}

// Removes `candidate` as the whole text or as its last space-separated part.
bool removeTrailing(std::string& text, const std::string& candidate) {
    if (text == candidate) {
        text.clear();
        return true;
    }
    // The character before the match must be a space, so a bare suffix of a longer word does not
    // count: removing "lo" from "hello" fails, while removing "hello" from "say hello" leaves
    // "say", with the separating space erased too.
    if (text.size() > candidate.size() && text.ends_with(candidate) &&
        text[text.size() - candidate.size() - 1] == ' ') {
        text.erase(text.size() - candidate.size() - 1);
        return true;
    }
    return false;
}

}  // namespace

std::vector<int64_t> SlidingWindowAsrManager::applyGlobalFrameOffset(const std::vector<int64_t>& timestamps,
                                                                     int64_t windowStartSample) {
    const int64_t offset = windowStartSample / samplesPerEncoderFrame;
    if (timestamps.empty() || offset == 0) return timestamps;
    std::vector<int64_t> shifted;
    shifted.reserve(timestamps.size());
    for (const int64_t frame : timestamps) shifted.push_back(frame + offset);
    return shifted;
}

std::string SlidingWindowAsrManager::appendingVolatile(const std::string& current,
                                                       const std::string& addition) {
    if (current.empty()) return addition;
    if (addition.empty()) return current;
    return current + " " + addition;
}

// Finds how the raw text's last word appears after rescoring, so the next window can strip that
// form when it decodes the word again. The newest applied replacement whose normalised original
// matches wins. If that replacement has no usable word, the search stops; in that case, or with no
// match, the last word of the rendered text is taken. Raw text without a word gives nullopt.
std::optional<std::string> SlidingWindowAsrManager::renderedLastWord(
    const std::string& rawText, const std::string& renderedText,
    const std::vector<VocabularyRescorer::RescoringResult>& replacements) {
    const auto lastRaw = lastSpaceSeparatedWord(rawText);
    if (!lastRaw) return std::nullopt;
    const std::string wanted = normalizedWord(*lastRaw);
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace || normalizedWord(it->originalWord) != wanted) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return it->replacementWord;
        break;
    }
    return lastSpaceSeparatedWord(renderedText);
}

// Runs on the recognition thread. A CancellationError or a stop request ends it without a flush;
// the input ending or cancel() leaves the loop and flushes. A buffer that fails to resample is
// counted as dropped and skipped, and the loop goes on with the next buffer.
void SlidingWindowAsrManager::recognitionLoop(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    // After cancel() no further buffer is read, but what the window buffer holds is still flushed.
    while (!cancelled_) {
        std::optional<platform::audio::PcmBuffer> buffer;
        try {
            buffer = inputSequence_.next(stop);
        } catch (const CancellationError&) {
            return;
        }
        if (!buffer || cancelled_) break;
        std::vector<float> samples;
        try {
            samples = audioConverter_.resampleBuffer(*buffer);
        } catch (const CancellationError&) {
            return;
        } catch (...) {
            if (stop.stop_requested() || cancelled_) return;
            const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
            logger_.error("Audio buffer processing error: " + error.description());
            {
                std::lock_guard lock(mutex_);
                ++droppedBufferCount_;
                lastBufferError_ = error;
            }
            recoverFromError(std::make_exception_ptr(error));
            continue;
        }
        appendSamples(samples, stop);
        if (stop.stop_requested()) return;
    }
    flush(stop);
    logger_.info("Recognition task completed");
}

// Keeps everything from one chunk plus left context before the next window centre, the furthest
// back flush may reach for a short final chunk. With 11 s chunks (176000 samples), 2 s left
// context (32000) and the centre at 352000, samples before 144000 go. The range check skips the
// erase when nothing lies before that point.
void SlidingWindowAsrManager::trimBuffer() {
    const int64_t keepFrom =
        std::max<int64_t>(0, nextWindowCenterStart_ - config_.leftContextSamples() - config_.chunkSamples());
    const int64_t drop = keepFrom - bufferStartIndex_;
    if (drop > 0 && drop <= static_cast<int64_t>(sampleBuffer_.size())) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
        bufferStartIndex_ += drop;
    }
}

// Appends under mutex_, then decodes every window the buffer now covers in full: centre + chunk +
// right context. With an 11 s chunk and 2 s contexts, the first window needs 208000 samples and
// spans 0..208000 with no left context. The next window has its centre at 176000 and spans
// 144000..384000, the 240000-sample maximum.
void SlidingWindowAsrManager::appendSamples(const std::vector<float>& samples, const std::stop_token& stop) {
    const int64_t chunk = config_.chunkSamples();
    const int64_t left = config_.leftContextSamples();
    const int64_t right = config_.rightContextSamples();
    std::unique_lock lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    // Each pass advances the centre by a whole chunk (at least one sample, validated at start).
    while (!stop.stop_requested()) {
        const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
        const int64_t centre = nextWindowCenterStart_;
        const int64_t windowEnd = centre + chunk + right;
        if (end < windowEnd) break;
        const int64_t windowStart = std::max(std::max<int64_t>(0, centre - left), bufferStartIndex_);
        decodeAndAdvance(lock, windowStart, windowEnd, false, chunk, stop);
    }
}

// The window is copied before the lock is released because sampleBuffer_ can be appended to,
// trimmed or cleared while processWindow runs; releasing the lock means getters and reset() need
// not wait for a decode.
void SlidingWindowAsrManager::decodeAndAdvance(std::unique_lock<std::mutex>& lock, int64_t windowStart,
                                               int64_t windowEnd, bool isLastChunk, int64_t advance,
                                               const std::stop_token& stop) {
    const std::vector<float> window(sampleBuffer_.begin() + (windowStart - bufferStartIndex_),
                                    sampleBuffer_.begin() + (windowEnd - bufferStartIndex_));
    const uint64_t epoch = streamEpoch_;
    lock.unlock();
    processWindow(window, windowStart, isLastChunk, stop);
    lock.lock();
    // After a reset the geometry starts again from the new stream's first sample.
    if (streamEpoch_ != epoch) return;
    nextWindowCenterStart_ += advance;
    trimBuffer();
}

// Decodes what remains after input ends, chunk by chunk with no right context, until the centre
// reaches the last sample. With chunk 176000, left 32000, centre 352000 and 400000 samples heard,
// the final chunk is 352000..400000. Its window start, first 320000, is pulled back to 192000,
// which gives a 208000-sample window.
void SlidingWindowAsrManager::flush(const std::stop_token& stop) {
    const int64_t chunk = config_.chunkSamples();
    const int64_t left = config_.leftContextSamples();
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
        const int64_t centre = nextWindowCenterStart_;
        if (centre >= end) break;
        const int64_t chunkLength = std::min(end - centre, chunk);
        const int64_t chunkEnd = centre + chunkLength;
        const bool last = chunkEnd >= end;
        int64_t windowStart = std::max<int64_t>(0, centre - left);
        // A short final chunk still gets up to a full chunk plus left context of audio before its end.
        if (last) windowStart = std::min(windowStart, std::max<int64_t>(0, chunkEnd - chunk - left));
        windowStart = std::max(windowStart, bufferStartIndex_);
        if (chunkEnd <= windowStart) break;
        decodeAndAdvance(lock, windowStart, chunkEnd, last, chunkLength, stop);
    }
}

// Counts and stores a model failure for finish(), but only for the current stream.
// recoverFromError then sees modelProcessingFailed and rebuilds the decoder state, so the next
// window starts fresh.
void SlidingWindowAsrManager::recordWindowFailure(std::exception_ptr error, uint64_t epoch) {
    const auto failure = SlidingWindowAsrError::modelProcessingFailed(std::move(error));
    int64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        if (streamEpoch_ != epoch) return;
        count = ++failedWindowCount_;
        lastWindowError_ = failure;
    }
    logger_.error("Model processing error (window failure #" + std::to_string(count) +
                  "): " + failure.description());
    recoverFromError(std::make_exception_ptr(failure));
}

// Works in phases. A locked snapshot comes first, then an unlocked decode, a locked stitch,
// unlocked text and confidence work, a locked transcript update, and finally publishing. Any
// locked phase that sees a changed streamEpoch_ drops the window silently, without counting a
// failure.
void SlidingWindowAsrManager::processWindow(const std::vector<float>& windowSamples,
                                            int64_t windowStartSample, bool isLastChunk,
                                            const std::stop_token& stop) {
    const auto started = std::chrono::steady_clock::now();
    std::shared_ptr<SlidingWindowBatchDecoder> decoder;
    std::optional<TdtDecoderState> state;
    std::vector<int64_t> previousTokens;
    std::vector<int64_t> previousTimestamps;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    uint64_t epoch = 0;
    {
        std::lock_guard lock(mutex_);
        epoch = streamEpoch_;
        decoder = asrManager_;
        state = decoderState_;
        previousTokens = accumulatedTokens_;
        previousTimestamps = accumulatedTokenTimestamps_;
        boosting = vocabularyBoosting_;
    }
    // A window that cannot be decoded is a failure that finish() reports, never a silent gap.
    if (!decoder) {
        recordWindowFailure(std::make_exception_ptr(ASRError::notInitialized()), epoch);
        return;
    }
    if (!state) {
        logger_.error("Decoder state not initialized");
        recordWindowFailure(
            std::make_exception_ptr(ASRError::processingFailed("Decoder state not initialized")), epoch);
        return;
    }

    AsrManager::ChunkTranscription chunk;
    try {
        // The stream's previous tokens and timestamps go along with the window.
        // chunk.droppedPreviousTokens then gives how many trailing accumulated tokens this
        // window's output replaces. The frame offset is the window start in encoder frames.
        chunk = decoder->transcribeChunk(windowSamples, *state, previousTokens, previousTimestamps,
                                         windowStartSample / samplesPerEncoderFrame, isLastChunk,
                                         config_.language);
    } catch (const CancellationError&) {
        return;
    } catch (...) {
        if (stop.stop_requested() || cancelled_) return;
        recordWindowFailure(std::current_exception(), epoch);
        return;
    }

    // Stitching: the tokens this window decoded again leave the stream, and their text leaves the
    // transcript. All of them go even when the window re-decoded every earlier token.
    std::vector<int64_t> removed;
    std::optional<std::string> previousRenderedWord;
    {
        std::lock_guard lock(mutex_);
        if (streamEpoch_ != epoch) return;
        decoderState_ = std::move(*state);
        const auto count = static_cast<int64_t>(accumulatedTokens_.size());
        const int64_t dropped = std::min(chunk.droppedPreviousTokens, count);
        if (dropped > 0) {
            removed.assign(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
            accumulatedTokens_.resize(static_cast<std::size_t>(count - dropped));
            const auto timestampDrop =
                std::min<std::size_t>(static_cast<std::size_t>(dropped), accumulatedTokenTimestamps_.size());
            accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - timestampDrop);
        }
        previousRenderedWord = lastWindowRenderedLastWord_;
    }
    if (!removed.empty()) {
        const std::string removedText = decoder->convertTokensToText(removed);
        if (!removedText.empty()) {
            // The raw text of the removed tokens is tried first, then the previous window's
            // rendered last word, which differs from it when boosting replaced that word. The
            // volatile transcript is tried before the confirmed one, and the first successful
            // removal ends the search.
            std::vector<std::string> candidates{removedText};
            if (previousRenderedWord) candidates.push_back(*previousRenderedWord);
            std::lock_guard lock(mutex_);
            if (streamEpoch_ != epoch) return;
            for (const std::string& candidate : candidates) {
                if (removeTrailing(volatileTranscript_, candidate) ||
                    removeTrailing(confirmedTranscript_, candidate))
                    break;
            }
        }
    }

    // Stream-wide timestamps feed the published token timings; boosting below gets the
    // window-relative ones, since it sees only this window's samples.
    const std::vector<int64_t> streamTimestamps = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
    const double processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string windowText = decoder->convertTokensToText(chunk.tokens);
    const std::vector<TokenTiming> tokenTimings =
        decoder->createTokenTimings(chunk.tokens, streamTimestamps, chunk.confidences);
    const float confidence =
        decoder->calculateConfidence(static_cast<int64_t>(chunk.tokens.size()),
                                     StringUtils::trimmed(windowText).empty(), chunk.confidences);

    double heard = 0;
    int64_t processed = 0;
    {
        std::lock_guard lock(mutex_);
        if (streamEpoch_ != epoch) return;
        accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
        // Timestamps stay one per token: extra ones are cut, missing ones are -1.
        for (std::size_t i = 0; i < chunk.tokens.size(); ++i) {
            accumulatedTokenTimestamps_.push_back(i < streamTimestamps.size() ? streamTimestamps[i] : -1);
        }
        processed = ++processedChunks_;
        // Seconds of audio received in the stream so far, not this window's length. With
        // minContextForConfirmation at 10, a full window with 11 s chunks and 2 s right context
        // always sees at least 13 s.
        heard = static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) / 16000.0;
    }
    logger_.debug("Chunk " + std::to_string(processed) + ": '" + windowText +
                  "', time: " + StringUtils::fixed(processingTime, 3) + "s)");
    const bool confirmed = heard >= config_.minContextForConfirmation &&
                           static_cast<double>(confidence) >= config_.confirmationThreshold;

    std::string resultText = windowText;
    std::optional<std::vector<std::string>> detectedTerms;
    std::optional<std::vector<std::string>> appliedTerms;
    std::vector<VocabularyRescorer::RescoringResult> applied;
    if (boosting) {
        const auto relativeTimings =
            decoder->createTokenTimings(chunk.tokens, chunk.timestamps, chunk.confidences);
        const auto output = boosting->rescore(windowText, relativeTimings, windowSamples);
        // An empty list, not nullopt, when boosting is on but rescore gives nothing, so a
        // subscriber can tell this case from boosting being off. appliedTerms is set only when
        // some applied replacement carries a word.
        detectedTerms = std::vector<std::string>{};
        if (output) {
            resultText = output->text;
            detectedTerms = output->detectedTerms;
            std::vector<std::string> terms;
            for (const auto& replacement : output->replacements) {
                if (!replacement.shouldReplace) continue;
                applied.push_back(replacement);
                if (replacement.replacementWord) terms.push_back(*replacement.replacementWord);
            }
            if (!terms.empty()) appliedTerms = std::move(terms);
        }
    }

    std::string transcriptLog;
    {
        std::lock_guard lock(mutex_);
        if (streamEpoch_ != epoch) return;
        transcriptLog = updateTranscriptState(resultText, confidence, confirmed, heard);
        lastWindowRenderedLastWord_ = renderedLastWord(windowText, resultText, applied);
    }
    logger_.debug(transcriptLog);
    publish(SlidingWindowTranscriptionUpdate{resultText, confirmed, confidence,
                                             std::chrono::system_clock::now(), chunk.tokens, tokenTimings,
                                             detectedTerms, appliedTerms});
}

// The caller holds mutex_. A confirmed window moves the current volatile text into the confirmed
// transcript and then becomes the volatile text on its own; an unconfirmed window is appended to
// the volatile text. The log line is returned so the caller can log after releasing the lock.
std::string SlidingWindowAsrManager::updateTranscriptState(const std::string& windowText, float confidence,
                                                           bool confirmed, double heard) {
    if (confirmed) {
        if (!volatileTranscript_.empty())
            confirmedTranscript_ = appendingVolatile(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = windowText;
        return "CONFIRMED (" + StringUtils::shortest(confidence) + ", " + StringUtils::fixed(heard, 1) +
               "s context): promoted to confirmed; new volatile '" + windowText + "'";
    }
    volatileTranscript_ = appendingVolatile(volatileTranscript_, windowText);
    const std::string reason = heard < config_.minContextForConfirmation
                                   ? "insufficient context (" + StringUtils::fixed(heard, 1) + "s)"
                                   : "low confidence";
    return "VOLATILE (" + StringUtils::shortest(confidence) + "): " + reason + " - updated volatile '" +
           windowText + "'";
}

}  // namespace vocalith
