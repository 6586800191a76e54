/*
 * Turns a stream of audio into multilingual transcript tokens, and loads and warms up the models
 * that do it. Audio is resampled and buffered under mutex_, then cut into fixed-size chunks. Each
 * chunk goes through commitChunk, which snapshots the stream state so that a throwing chunk leaves
 * no trace. processChunkUnguarded makes mel features, runs the encoder with carried caches and
 * decodes frames into accumulated token ids and timings. While it decodes, it may encode the
 * following chunk on a background task and keep the pre-prefetch caches in case that result goes
 * unused. Partial texts are gathered while locked and handed to the callback after unlocking;
 * finishWithTokenTimings pads the tail, decodes everything and clears the per-utterance lists.
 */
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronVocabularyBias.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Graphemes.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TaskGroup.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Converts sample counts to encoder frames for VAD skips and the rescue cursor; integer division
// drops any remainder, so 3000 samples count as 2 frames.
constexpr int64_t samplesPerEncoderFrame = 1280;

// Monotonic nanoseconds, used only as differences that are added into prepNanos_, encNanos_ and
// decNanos_.
uint64_t now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Read once, on first call, through a static local; 0 means the VAD is off. "0.01" gives 0.01,
// while "0.01x", " 0.01", "1", "0" and an unset or empty variable all give 0.
float vadRmsThreshold() {
    static const float threshold = [] {
        const char* raw = std::getenv("VOCALITH_VAD_RMS_THRESHOLD");
        if (!raw || !*raw) return 0.0f;
        char* end = nullptr;
        const double value = std::strtod(raw, &end);
        // strtod would itself skip leading blanks, so the isspace test is what rejects them; the
        // negated range test also rejects NaN.
        if (*end != '\0' || std::isspace(static_cast<unsigned char>(*raw)) || !(value > 0 && value < 1))
            return 0.0f;
        return static_cast<float>(value);
    }();
    return threshold;
}

// Number of consecutive quiet chunks after which chunks are skipped, read once; the default of 2
// is used when the variable is unset, starts with a blank, has trailing text, overflows or is
// below 1.
int64_t vadHangoverChunks() {
    static const int64_t hangover = [] {
        const char* raw = std::getenv("VOCALITH_VAD_HANGOVER_CHUNKS");
        if (!raw || !*raw || std::isspace(static_cast<unsigned char>(*raw))) return int64_t{2};
        char* end = nullptr;
        // strtoll sets errno only on failure, so it is cleared first to make the ERANGE test mean
        // this call.
        errno = 0;
        const long long value = std::strtoll(raw, &end, 10);
        if (*end != '\0' || errno == ERANGE || value < 1) return int64_t{2};
        return static_cast<int64_t>(value);
    }();
    return hangover;
}

// Compares the chunk's RMS with the threshold, summing in double; an empty chunk counts as quiet.
// Samples {0.1, -0.1} give RMS 0.1, which is quiet against a threshold of 0.2.
bool quiet(std::span<const float> chunk, float threshold) {
    if (chunk.empty()) return true;
    double sum = 0;
    for (const float sample : chunk) sum += double(sample) * sample;
    return std::sqrt(sum / double(chunk.size())) < threshold;
}

// Any value of the variable, even an empty one, turns prefetch off; only its absence leaves it on.
bool prefetchEnabled() {
    return std::getenv("VOCALITH_DISABLE_TRIPLE_STAGE") == nullptr;
}

}  // namespace

// Encoder outputs for the next chunk, the caches as they stand after it, and the mel cache that
// the chunk after it will need.
struct StreamingNemotronMultilingualAsrManager::Prefetch {
    ml::MultiArray encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

// Everything the background prefetch reads, held by value so that the task reads no manager member
// while the current chunk decodes. The extractor points at the separate prefetch extractor, not
// the one the decode path uses.
struct StreamingNemotronMultilingualAsrManager::PrefetchInput {
    std::vector<float> samples;
    ml::MultiArray cacheChannel, cacheTime, cacheLen, melCache;
    const NemotronMelExtractor* extractor;
    int32_t promptId;
    int64_t totalMelFrames, melFeatures, preEncodeCache;
    std::shared_ptr<ml::Model> encoder;
};

// Encodes the next chunk from the caches left by the current one. Returns nullopt when a cache or
// the extractor is missing, when the VAD calls the chunk quiet, or when a required output is
// absent. Exceptions reach the caller, which stores them.
std::optional<StreamingNemotronMultilingualAsrManager::Prefetch>
StreamingNemotronMultilingualAsrManager::runPrefetch(const PrefetchInput& input) {
    if (!input.cacheChannel || !input.cacheTime || !input.cacheLen || !input.extractor) return std::nullopt;
    // A quiet next chunk gets no prefetch, so the next step computes it itself and its VAD
    // hangover count decides whether it is skipped.
    if (const float threshold = vadRmsThreshold(); threshold > 0 && quiet(input.samples, threshold))
        return std::nullopt;
    const ml::MultiArray mel = input.extractor->melSpectrogram(input.samples);
    ml::MultiArray melLength(ml::Shape{1}, ml::DataType::int32);
    // The encoder is always told that the full window of totalMelFrames frames is valid.
    melLength.setValue(int64_t{0}, static_cast<double>(input.totalMelFrames));
    ml::MultiArray prompt(ml::Shape{1}, ml::DataType::int32);
    prompt.setValue(int64_t{0}, input.promptId);
    // Fresh options: the step's own backings may hold the arrays being decoded right now.
    const auto output = input.encoder->prediction(
        ml::FeatureProvider{{"mel", prependMelCachePure(input.melCache, mel, input.totalMelFrames,
                                                        input.melFeatures, input.preEncodeCache)},
                            {"mel_length", melLength},
                            {"cache_channel", input.cacheChannel},
                            {"cache_time", input.cacheTime},
                            {"cache_len", input.cacheLen},
                            {"prompt_id", prompt}});
    // newMelCache stays empty here and is filled only once the outputs have passed the check
    // below.
    Prefetch result{output.multiArray("encoded"),           output.multiArray("encoder_proj"),
                    output.multiArray("cache_channel_out"), output.multiArray("cache_time_out"),
                    output.multiArray("cache_len_out"),     {}};
    // encoder_proj may be missing; the other outputs are required for the prefetch to be usable.
    if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen) return std::nullopt;
    // The mel tail of this next chunk is what the chunk after it must prepend.
    result.newMelCache = extractMelCachePure(mel, input.melFeatures, input.preEncodeCache);
    return result;
}

namespace {

// Any filesystem error counts as the path being absent.
bool pathExists(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

}  // namespace

// Copies every piece of stream state that a chunk commit can change. The token and timing lists
// and the span audio are recorded only by size, because a commit only appends to them apart from
// rescue insertions, which commitChunk tracks separately. A stateful encoder's arrays are copied
// into a fresh state, because prediction updates them in place.
StreamingNemotronMultilingualAsrManager::StreamSnapshot
StreamingNemotronMultilingualAsrManager::captureStream() const {
    StreamSnapshot s;
    s.cacheChannel = cacheChannel_;
    s.cacheTime = cacheTime_;
    s.cacheLen = cacheLen_;
    s.melCache = melCache_;
    s.hState = hState_;
    s.cState = cState_;
    s.prefetchedEncoded = prefetchedEncoded_;
    s.prefetchedEncoderProj = prefetchedEncoderProj_;
    s.prefetchedMel = prefetchedMel_;
    s.prefetchedCacheChannel = prefetchedCacheChannel_;
    s.prefetchedCacheTime = prefetchedCacheTime_;
    s.prefetchedCacheLen = prefetchedCacheLen_;
    s.prefetchedSamples = prefetchedSamples_;
    // A stateful encoder updates its state in place: keep a copy of the values.
    if (encoderState_ && encoder_) {
        s.encoderStateCopy = encoder_->makeState();
        for (const auto& name : encoderState_->names())
            ml::MultiArray::copy(encoderState_->array(name), s.encoderStateCopy->array(name));
    }
    s.lastToken = lastToken_;
    s.absoluteFrameBase = absoluteFrameBase_;
    s.processedChunks = processedChunks_;
    s.vadConsecutiveLowChunks = vadConsecutiveLowChunks_;
    // Sizes only; commitChunk cuts the lists back to these on failure.
    s.tokenCount = accumulatedTokenIds_.size();
    s.timingCount = accumulatedTokenTimings_.size();
    s.spanAudioSize = rescueSpanAudio_.size();
    s.firstDetectedLanguage = firstDetectedLanguage_;
    s.rescueFrameCursor = rescueFrameCursor_;
    s.rescueSpanStartFrame = rescueSpanStartFrame_;
    s.rescueSpanLastSpeechFrame = rescueSpanLastSpeechFrame_;
    s.rescueSpanSpeechWindows = rescueSpanSpeechWindows_;
    s.rescueSpanPreRollFrames = rescueSpanPreRollFrames_;
    s.rescueSilentWindowRun = rescueSilentWindowRun_;
    s.detectedBlankSpanCount = detectedBlankSpanCount_;
    s.blankRescueCount = blankRescueCount_;
    s.rescueSpanOpen = rescueSpanOpen_;
    s.rescueSpanOverflowed = rescueSpanOverflowed_;
    s.rescuePreRollTail = rescuePreRollTail_;
    return s;
}

// Puts back what captureStream recorded, copying the encoder state back into the live state array
// by array when both exist. It does not touch the token lists or span audio, which commitChunk
// trims itself before calling this.
void StreamingNemotronMultilingualAsrManager::restoreStream(StreamSnapshot&& s) {
    cacheChannel_ = s.cacheChannel;
    cacheTime_ = s.cacheTime;
    cacheLen_ = s.cacheLen;
    melCache_ = s.melCache;
    hState_ = s.hState;
    cState_ = s.cState;
    prefetchedEncoded_ = s.prefetchedEncoded;
    prefetchedEncoderProj_ = s.prefetchedEncoderProj;
    prefetchedMel_ = s.prefetchedMel;
    prefetchedCacheChannel_ = s.prefetchedCacheChannel;
    prefetchedCacheTime_ = s.prefetchedCacheTime;
    prefetchedCacheLen_ = s.prefetchedCacheLen;
    prefetchedSamples_ = std::move(s.prefetchedSamples);
    if (s.encoderStateCopy && encoderState_) {
        for (const auto& name : encoderState_->names())
            ml::MultiArray::copy(s.encoderStateCopy->array(name), encoderState_->array(name));
    }
    lastToken_ = s.lastToken;
    absoluteFrameBase_ = s.absoluteFrameBase;
    processedChunks_ = s.processedChunks;
    vadConsecutiveLowChunks_ = s.vadConsecutiveLowChunks;
    firstDetectedLanguage_ = std::move(s.firstDetectedLanguage);
    rescueFrameCursor_ = s.rescueFrameCursor;
    rescueSpanStartFrame_ = s.rescueSpanStartFrame;
    rescueSpanLastSpeechFrame_ = s.rescueSpanLastSpeechFrame;
    rescueSpanSpeechWindows_ = s.rescueSpanSpeechWindows;
    rescueSpanPreRollFrames_ = s.rescueSpanPreRollFrames;
    rescueSilentWindowRun_ = s.rescueSilentWindowRun;
    detectedBlankSpanCount_ = s.detectedBlankSpanCount;
    blankRescueCount_ = s.blankRescueCount;
    rescueSpanOpen_ = s.rescueSpanOpen;
    rescueSpanOverflowed_ = s.rescueSpanOverflowed;
    rescuePreRollTail_ = std::move(s.rescuePreRollTail);
    // The flag is not part of the snapshot; a restored stream is never left marked as inside a
    // rescue.
    inBlankRescue_ = false;
}

// Builds the partial text incrementally: only the token ids after partialText_.read are appended.
// If the list has shrunk below read (after a rollback or a finish), the text is rebuilt from the
// start; with read 5 and 3 ids left, it restarts from 0.
std::string StreamingNemotronMultilingualAsrManager::partialTranscript() {
    if (partialText_.read > accumulatedTokenIds_.size()) partialText_ = {};
    tokenizer_->appendText(partialText_.built,
                           std::span<const int64_t>(accumulatedTokenIds_).subspan(partialText_.read));
    partialText_.read = accumulatedTokenIds_.size();
    return NemotronMultilingualTokenizer::finishedText(partialText_.built);
}

// True when the mel extractor and encoder exist, plus at least one decode path: fused argmax,
// fused without encoder projection, merged, or both bare decoder and joint.
bool StreamingNemotronMultilingualAsrManager::readyForIntake() const {
    return melExtractor_ && encoder_ &&
           (decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_));
}

// Commits one chunk as a unit: on any exception, the token ids, timings, span audio, stream state
// and partials return to how they were before the chunk, and the exception is rethrown.
void StreamingNemotronMultilingualAsrManager::commitChunk(std::span<const float> chunk,
                                                          std::optional<std::span<const float>> next,
                                                          std::vector<std::string>& partials) {
    // Rescue spans are tracked only with blank rescue enabled, a positive rescue threshold, and
    // not while inBlankRescue_ is set.
    const bool track = blankRescueEnabled() && rescueRmsThreshold() > 0 && !inBlankRescue_;
    StreamSnapshot before = captureStream();
    const std::size_t partialCount = partials.size();
    // Tells the rest of the pipeline to record insertions and retired span audio for this commit;
    // EndTracking switches it off and empties both records on return and on throw alike.
    trackingCommit_ = true;
    retiredSpanAudio_.reset();
    commitInsertions_.clear();
    struct EndTracking {
        StreamingNemotronMultilingualAsrManager& manager;
        ~EndTracking() {
            manager.trackingCommit_ = false;
            manager.retiredSpanAudio_.reset();
            manager.commitInsertions_.clear();
        }
    } endTracking{*this};
    try {
        // Taken before processing so updateRescueSpans knows the frame at which this chunk began.
        const int64_t start = rescueFrameCursor_;
        processChunkUnguarded(chunk, next, partials);
        if (track) {
            // Advances in whole encoder frames: a chunk of 5120 samples moves the cursor by 4.
            rescueFrameCursor_ += static_cast<int64_t>(chunk.size()) / samplesPerEncoderFrame;
            updateRescueSpans(chunk, start, partials);
        }
    } catch (...) {
        // The lists only grew at the end, but for what rescues placed inside them: undo those, newest
        // first, then cut back to where the chunk began.
        for (auto it = commitInsertions_.rbegin(); it != commitInsertions_.rend(); ++it) {
            // Undone newest first so that each recorded offset is still valid when reached. If 2
            // ids were inserted at 10 and then 3 at 4, the first pair sits at 13; erasing the 3 at
            // 4 first moves it back to 10.
            const auto ids = accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(it->idAt);
            accumulatedTokenIds_.erase(ids, ids + static_cast<std::ptrdiff_t>(it->idCount));
            const auto timings = accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(it->timingAt);
            accumulatedTokenTimings_.erase(timings, timings + static_cast<std::ptrdiff_t>(it->timingCount));
        }
        // With the insertions gone, cutting back to the earlier sizes removes everything this
        // chunk appended.
        accumulatedTokenIds_.resize(before.tokenCount);
        accumulatedTokenTimings_.resize(before.timingCount);
        // The built partial text may contain rolled-back tokens, so it is rebuilt on the next
        // request.
        partialText_ = {};
        // The span open before the chunk had its audio so far; this chunk only added to it, or retired it.
        if (before.rescueSpanOpen && !before.rescueSpanOverflowed) {
            if (retiredSpanAudio_) rescueSpanAudio_ = std::move(*retiredSpanAudio_);
            rescueSpanAudio_.resize(before.spanAudioSize);
        } else {
            rescueSpanAudio_.clear();
        }
        // Called last because it consumes the snapshot; partials from this chunk are then cut off
        // so that they are never delivered.
        restoreStream(std::move(before));
        partials.resize(partialCount);
        throw;
    }
}

// Does the work of one chunk: VAD skip, mel and encoder (or a matching prefetch), shape checks,
// decode beside an optional prefetch of the next chunk, and the write-back of decode state and
// frame counters. It must run under mutex_ and is not transactional on its own.
void StreamingNemotronMultilingualAsrManager::processChunkUnguarded(
    std::span<const float> chunk, std::optional<std::span<const float>> next,
    std::vector<std::string>& partials) {
    if (!melExtractor_ || !encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_ ||
        !tokenizer_)
        throw ASRError::notInitialized();
    DecodeState state{lastToken_, hState_, cState_, {}};
    // Counts every chunk, including VAD-skipped ones, unlike processedChunks_.
    ++chunkCount_;

    // Loud chunks reset the quiet count. With a hangover of 2, the first quiet chunk is still
    // decoded and each later quiet one is skipped: only the frame base moves, and the encoder
    // caches, decode state and processedChunks_ stay as they were.
    if (const float threshold = vadRmsThreshold(); threshold > 0) {
        if (!quiet(chunk, threshold)) {
            vadConsecutiveLowChunks_ = 0;
        } else if (++vadConsecutiveLowChunks_ >= vadHangoverChunks()) {
            ++vadSkipCount_;
            absoluteFrameBase_ += static_cast<int64_t>(chunk.size()) / samplesPerEncoderFrame;
            return;
        }
    }

    uint64_t mark = now();
    ml::MultiArray encoded;
    ml::MultiArray encoderProj;
    // A stored prefetch serves only the very samples it was computed from; any other chunk (a chunk
    // retried after a failure, a rescue in between) gets the caches as they were before the prefetch.
    if (prefetchedEncoded_ &&
        !std::equal(chunk.begin(), chunk.end(), prefetchedSamples_.begin(), prefetchedSamples_.end())) {
        cacheChannel_ = prefetchedCacheChannel_;
        cacheTime_ = prefetchedCacheTime_;
        cacheLen_ = prefetchedCacheLen_;
        melCache_ = prefetchedMel_;
        prefetchedEncoded_ = {};
        prefetchedEncoderProj_ = {};
    }
    // A matching prefetch stands in for the mel and encoder stages; its caches were already
    // installed when it was stored.
    if (prefetchedEncoded_) {
        encoded = prefetchedEncoded_;
        encoderProj = prefetchedEncoderProj_;
        prefetchedEncoded_ = {};
        prefetchedEncoderProj_ = {};
        prepNanos_ += now() - mark;
    } else {
        const ml::MultiArray mel = melExtractor_->melSpectrogram(chunk);
        prepNanos_ += now() - mark;
        mark = now();
        const ml::MultiArray input = prependMelCachePure(melCache_, mel, config_.totalMelFrames,
                                                         config_.melFeatures, config_.preEncodeCache);
        ml::MultiArray melLength(ml::Shape{1}, ml::DataType::int32);
        melLength.setValue(int64_t{0}, static_cast<double>(config_.totalMelFrames));
        ml::MultiArray prompt(ml::Shape{1}, ml::DataType::int32);
        prompt.setValue(int64_t{0}, currentPromptId_);
        ml::FeatureProvider::Dictionary inputs{
            {"mel", input}, {"mel_length", melLength}, {"cache_len", cacheLen_}, {"prompt_id", prompt}};
        // Default options apply when no encoder options were prepared.
        const auto options = encoderPredictionOptions_.value_or(ml::PredictionOptions());
        ml::FeatureProvider output;
        // A stateful encoder keeps the channel and time caches inside encoderState_, so only
        // cache_len is passed in and read back.
        if (encoderState_) {
            output = encoder_->prediction(ml::FeatureProvider(std::move(inputs)), *encoderState_, options);
            if (const auto length = output.multiArray("cache_len_out")) cacheLen_ = length;
        } else {
            inputs.emplace("cache_channel", cacheChannel_);
            inputs.emplace("cache_time", cacheTime_);
            output = encoder_->prediction(ml::FeatureProvider(std::move(inputs)), options);
            // Each cache is replaced only when the output is present; a missing output keeps the
            // previous value.
            if (const auto channel = output.multiArray("cache_channel_out")) cacheChannel_ = channel;
            if (const auto time = output.multiArray("cache_time_out")) cacheTime_ = time;
            if (const auto length = output.multiArray("cache_len_out")) cacheLen_ = length;
        }
        encoded = output.multiArray("encoded");
        if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        encoderProj = output.multiArray("encoder_proj");
        encNanos_ += now() - mark;
        // This chunk's mel tail becomes the prefix of the next chunk's input.
        melCache_ = extractMelCachePure(mel, config_.melFeatures, config_.preEncodeCache);
    }
    // The encoder's answer is checked before it drives the decode: its layout must match the step buffers.
    if (encoded.shape().size() != 3 || encoded.shape()[0] != 1 || encoded.shape()[1] != config_.encoderDim)
        throw ASRError::processingFailed("Encoder output has shape " + ml::describeShape(encoded.shape()));
    // A projection whose second dimension does not match the frame count is dropped and decoding
    // gets an empty one.
    if (encoderProj && (encoderProj.shape().size() != 3 || encoderProj.shape()[1] != encoded.shape()[2]))
        encoderProj = {};
    const int64_t frames = encoded.shape()[2];
    // The earlier prefetch bookkeeping is spent once this chunk's encoder output is settled; it is
    // set again only if a new prefetch succeeds.
    prefetchedSamples_.clear();
    prefetchedMel_ = {};
    prefetchedCacheChannel_ = {};
    prefetchedCacheTime_ = {};
    prefetchedCacheLen_ = {};

    // The next chunk's front end and encoder run beside this chunk's decode, on values handed over here.
    std::optional<Prefetch> prefetched;
    std::exception_ptr prefetchFailure;
    {
        TaskGroup prefetch(1);
        // Prefetch needs a full next chunk, a stateless encoder (a stateful one changes its state
        // in place and cannot be advanced beside the decode), the separate extractor, and no
        // disabling variable.
        if (next && !encoderState_ && prefetchMelExtractor_ && prefetchEnabled()) {
            // These caches are the ones left by this chunk's encoder run, which is exactly where
            // the next chunk must start.
            const PrefetchInput input{std::vector<float>(next->begin(), next->end()),
                                      cacheChannel_,
                                      cacheTime_,
                                      cacheLen_,
                                      melCache_,
                                      &*prefetchMelExtractor_,
                                      currentPromptId_,
                                      config_.totalMelFrames,
                                      config_.melFeatures,
                                      config_.preEncodeCache,
                                      encoder_};
            // Failures are caught inside the task and stored, so nothing is thrown across it; the
            // decode path reports them after waiting.
            prefetch.run([input, &prefetched, &prefetchFailure] {
                try {
                    prefetched = runPrefetch(input);
                } catch (...) {
                    prefetchFailure = std::current_exception();
                }
            });
        }
        mark = now();
        // Runs while the prefetch encodes; prefetched and prefetchFailure are read only after the
        // wait below.
        decodeFrames(encoded, encoderProj, frames, state);
        decNanos_ += now() - mark;
        prefetch.wait();
    }
    // Decode state is written back only once the decode has returned and the prefetch has
    // finished.
    lastToken_ = state.token;
    hState_ = state.h;
    cState_ = state.c;
    // A partial is queued only when this chunk produced tokens and a callback is set.
    if (!state.newTokens.empty() && partialCallback_) partials.push_back(partialTranscript());
    if (prefetchFailure) {
        // This chunk is decoded and stays committed; the next step computes its own encoder output and
        // reports the error if the encoder keeps failing.
        logger_.warning("Next-chunk prefetch failed: " + describeError(prefetchFailure));
    } else if (prefetched) {
        // The caches after this chunk are kept as the fallback and the live caches move to the
        // state after the next chunk. If the next call's chunk matches prefetchedSamples_, the
        // stored output is used; otherwise the fallback is put back.
        prefetchedCacheChannel_ = cacheChannel_;
        prefetchedCacheTime_ = cacheTime_;
        prefetchedCacheLen_ = cacheLen_;
        prefetchedMel_ = melCache_;
        prefetchedSamples_.assign(next->begin(), next->end());
        prefetchedEncoded_ = prefetched->encoded;
        prefetchedEncoderProj_ = prefetched->encoderProj;
        cacheChannel_ = prefetched->cacheChannel;
        cacheTime_ = prefetched->cacheTime;
        cacheLen_ = prefetched->cacheLen;
        melCache_ = prefetched->newMelCache;
    }
    // The frame base advances by the frames the encoder produced.
    absoluteFrameBase_ += frames;
    ++processedChunks_;
}

// Appends the samples and commits every full chunk, giving a chunk a look-ahead only when two full
// chunks are buffered. With n 100 and 250 samples, chunk 0-99 gets 100-199 as its next chunk,
// chunk 100-199 gets none, and 50 samples wait. The caller holds mutex_; text reaches callers
// through partials, not the return value.
std::string StreamingNemotronMultilingualAsrManager::processLocked(std::span<const float> samples,
                                                                   std::vector<std::string>& partials) {
    if (!readyForIntake()) throw ASRError::notInitialized();
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    const int64_t n = config_.chunkSamples();
    while (static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_ >= n) {
        const std::span<const float> chunk(audioBuffer_.data() + audioBufferOffset_,
                                           static_cast<std::size_t>(n));
        std::optional<std::span<const float>> next;
        if (static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_ >= 2 * n)
            next = std::span<const float>(chunk.data() + n, static_cast<std::size_t>(n));
        commitChunk(chunk, next, partials);
        // Moved only after a successful commit, so a failed chunk stays buffered and is tried
        // again on the next call.
        audioBufferOffset_ += n;
        // Consumed samples are erased in batches rather than per chunk, once the offset passes 16
        // chunks.
        if (audioBufferOffset_ > 16 * n) {
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
            audioBufferOffset_ = 0;
        }
    }
    return "";
}

// Copies the callback under the lock and calls it without mutex_ held, then empties the list.
void StreamingNemotronMultilingualAsrManager::deliver(std::vector<std::string>& partials) {
    PartialCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = partialCallback_;
    }
    if (callback) {
        for (const auto& text : partials) callback(text);
    }
    partials.clear();
}

// Resamples outside the lock and only buffers; the audio is decoded by the next process or finish
// call.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::PcmBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(samples));
}

// A failure is held until the lock is released and the partials of already committed chunks are
// delivered, then rethrown.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
    std::vector<std::string> partials;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        try {
            processLocked(samples, partials);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Chunks committed before a failure still report their transcript.
    deliver(partials);
    if (failure) std::rethrow_exception(failure);
    return "";
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    return finishWithTokenTimings().first;
}

// Drains full chunks, zero-pads the tail to one chunk and commits it without a look-ahead, closes
// any open rescue span, then decodes all tokens, records the finish stats and clears the
// per-utterance lists.
std::pair<std::string, std::vector<TokenTiming>>
StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::vector<std::string> partials;
    std::pair<std::string, std::vector<TokenTiming>> result;
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        try {
            if (!readyForIntake() || !tokenizer_) throw ASRError::notInitialized();
            const int64_t n = config_.chunkSamples();
            // Every full chunk still buffered (audio appended without a process call) is decoded, not
            // only the first.
            processLocked({}, partials);
            const int64_t remaining = static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_;
            if (remaining >= 1) {
                // With n 100 and 30 samples left, 70 zeros are appended; the span is made after
                // the resize because the resize can reallocate.
                if (n - remaining >= 1)
                    audioBuffer_.resize(audioBuffer_.size() + static_cast<std::size_t>(n - remaining), 0.0f);
                const std::span<const float> chunk(audioBuffer_.data() + audioBufferOffset_,
                                                   static_cast<std::size_t>(n));
                commitChunk(chunk, std::nullopt, partials);
                // Cleared only after the padded chunk committed; a failure leaves it buffered.
                audioBuffer_.clear();
                audioBufferOffset_ = 0;
            }
            if (blankRescueEnabled() && rescueRmsThreshold() > 0 && rescueSpanOpen_)
                closeSpanAndMaybeRescue(partials);
            const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
            // The first detected language sticks; later decodes do not replace it.
            if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
            lastFinishTokenCount_ = static_cast<int64_t>(accumulatedTokenIds_.size());
            lastFinishDetectedLanguage_ = firstDetectedLanguage_;
            lastFinishProcessedChunks_ = processedChunks_;
            // Timings are saved before the lists are cleared so that lastDecodeStats and the
            // result can use them.
            lastFinishTokenTimings_ = accumulatedTokenTimings_;
            accumulatedTokenIds_.clear();
            accumulatedTokenTimings_.clear();
            partialText_ = {};
            if (vocabularyBias_) vocabularyBias_->resetMatchState();
            result.first = appendTerminalPunctuation_
                               ? tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_)
                               : decoded.text;
            result.second = lastFinishTokenTimings_;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    deliver(partials);
    if (failure) std::rethrow_exception(failure);
    return result;
}

// Decodes the whole token list on each call, unlike the incremental partialTranscript, and may set
// the stream's first detected language.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard lock(mutex_);
    if (!tokenizer_) return "";
    const auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard lock(mutex_);
    return accumulatedTokenTimings_;
}

// Values recorded by the most recent finish, not the stream in progress.
StreamingNemotronMultilingualAsrManager::DecodeStats
StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    std::lock_guard lock(mutex_);
    return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

// Trims whitespace graphemes from both ends, upper-cases the first grapheme in the root locale,
// and adds a full stop unless the text already ends in one of the listed marks. Languages starting
// with zh or ja get the ideographic full stop. "  hello " becomes "Hello."; empty or all-space
// text is returned unchanged.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(
    const std::string& text, const std::optional<std::string>& language) {
    const auto bounds = graphemeBoundaries(text);
    const auto isSpace = [&](std::size_t i) {
        const auto scalars =
            StringUtils::scalars(std::string_view(text).substr(bounds[i], bounds[i + 1] - bounds[i]));
        // A grapheme counts as space when its first scalar is non-negative and Unicode white
        // space.
        return !scalars.empty() && scalars.front() >= 0 && u_isUWhiteSpace(scalars.front());
    };
    std::size_t first = 0;
    std::size_t last = bounds.size() - 1;  // one past the last character
    while (first < last && isSpace(first)) ++first;
    while (last > first && isSpace(last - 1)) --last;
    if (first == last) return text;
    // The first character in upper case, which may take more than one character ("ß" becomes "SS").
    icu::UnicodeString initial = icu::UnicodeString::fromUTF8(
        std::string_view(text).substr(bounds[first], bounds[first + 1] - bounds[first]));
    initial.toUpper(icu::Locale::getRoot());
    std::string result;
    initial.toUTF8String(result);
    result += text.substr(bounds[first + 1], bounds[last] - bounds[first + 1]);
    for (const char* mark : {".", "!", "?", "\u3002", "\uFF01", "\uFF1F", "\u2026"}) {
        if (result.ends_with(mark)) return result;
    }
    // Matches prefixes, so tags such as "zh-Hans" or "ja-JP" also count.
    const bool cjk = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (cjk ? "\u3002" : ".");
}

// Empties every model, tokenizer, extractor and encoder-state slot; the config and stream caches
// are untouched.
void StreamingNemotronMultilingualAsrManager::clearModelSlots() {
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    decoderJointArgmax_.reset();
    decoderJointNoEncProj_.reset();
    jointNoEncProjBatched_.reset();
    tokenizer_.reset();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoderState_.reset();
}

// Prefers the compiled bundle, then requires the uncompiled one, then uses a compiled copy named
// after its stem ("encoder.mlpackage" gives "encoder.mlmodelc"), and otherwise compiles it. The
// result is placed beside the package when possible and otherwise in a temporary folder.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder,
                                                                    const std::string& compiled,
                                                                    const std::string& uncompiled) {
    if (pathExists(folder / compiled)) return folder / compiled;
    if (!pathExists(folder / uncompiled))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " +
                                         folder.string());
    const fs::path cache = folder / (fs::path(uncompiled).stem().string() + ".mlmodelc");
    if (pathExists(cache)) return cache;
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    static std::atomic<uint64_t> counter{0};
    // The process id plus a per-process counter keeps temporary and staging names distinct across
    // processes and across calls.
    const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // Compiled into a private folder and renamed into place in one step, so that two loads of one
    // folder never see each other's half-written copy.
    const fs::path temporary = fs::temp_directory_path() / ("vocalith-compile-" + unique) / cache.filename();
    ml::Model::compileModel(folder / uncompiled, temporary);
    const fs::path staging = folder / ("." + cache.filename().string() + "." + unique);
    std::error_code error;
    // Rename can fail, for example across filesystems; the copy then lands in a staging folder
    // inside the target folder, so the final rename stays in one folder.
    fs::rename(temporary, staging, error);
    if (error) {
        fs::copy(temporary, staging, fs::copy_options::recursive, error);
    }
    // Renaming onto the final name is the single step that makes the copy visible.
    if (!error) fs::rename(staging, cache, error);
    if (!error) {
        std::error_code ignored;
        fs::remove_all(temporary.parent_path(), ignored);
        return cache;
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    // Another load may have put its copy in place meanwhile: that one serves as well.
    if (pathExists(cache / "model.json")) {
        fs::remove_all(temporary.parent_path(), ignored);
        return cache;
    }
    logger_.warning("Could not cache compiled model next to .mlpackage (" + error.message() +
                    "); using temp path.");
    // The compiled copy in the temporary folder is left there and used directly.
    return temporary;
}

// Reads and validates metadata before any slot is cleared, so a bad metadata file leaves the
// earlier bundle loaded. Then it loads models in a fixed order, chooses the decode path, builds
// the tokenizer and resets states; a failure inside that part empties every slot.
void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron multilingual models from " + folder.string() + "...");
    modelDirectory_ = folder;
    const fs::path metadata = folder / "metadata.json";
    if (!pathExists(metadata)) {
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    }
    NemotronMultilingualStreamingConfig config(metadata);
    config.validate();
    // Nothing of an earlier bundle may stay in a slot this one leaves empty.
    clearModelSlots();
    config_ = std::move(config);
    // Decoding starts from the blank token and the default prompt.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
    logger_.info("Loaded multilingual config: " + std::to_string(config_.chunkMs) + "ms chunks, vocab=" +
                 std::to_string(config_.vocabSize) + ", " + std::to_string(config_.numPrompts) +
                 " prompts, default=" + std::to_string(config_.defaultPromptId));
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);

    // A named variable may override compute units for that model; nullptr uses the shared
    // configuration.
    const auto load = [&](const std::string& name, const char* variable) {
        const fs::path path = locateModelBundle(folder, name + ".mlmodelc", name + ".mlpackage");
        return ml::Model::load(
            path, variable ? computeUnitOverride(variable, mlConfiguration_, logger_) : mlConfiguration_);
    };
    // Either form of the bundle counts, matching what locateModelBundle accepts.
    const auto present = [&](const std::string& name) {
        return pathExists(folder / (name + ".mlmodelc")) || pathExists(folder / (name + ".mlpackage"));
    };
    try {
        encoder_ = load("encoder", "VOCALITH_ENCODER_CU");
        if (!encoder_->description().states.empty())
            logger_.info("Loaded stateful encoder (model state cache) — using the state-resident cache path");
        if (present("decoder")) decoder_ = load("decoder", "VOCALITH_DECODER_CU");
        if (present("joint")) joint_ = load("joint", "VOCALITH_JOINT_CU");
        // Fused paths are tried in precedence: argmax, then without encoder projection, then
        // merged; at most one is loaded. Bare decoder and joint load whenever present.
        if (present("decoder_joint_argmax")) {
            decoderJointArgmax_ = load("decoder_joint_argmax", "VOCALITH_DECODERJOINT_CU");
            logger_.info("Loaded decoder_joint_argmax — using triple-fusion inner-loop path");
        }
        if (!decoderJointArgmax_ && present("decoder_joint_noencproj")) {
            decoderJointNoEncProj_ = load("decoder_joint_noencproj", nullptr);
            logger_.info("Loaded decoder_joint_noencproj — using B3+B1 inner-loop path");
        }
        if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && present("decoder_joint")) {
            decoderJoint_ = load("decoder_joint", nullptr);
            logger_.info("Loaded decoder_joint — using merged inner-loop path");
        }
        if (present("joint_noencproj_batched")) {
            jointNoEncProjBatched_ = load("joint_noencproj_batched", "VOCALITH_JOINT_BATCHED_CU");
            logger_.info("Loaded joint_noencproj_batched — smart speculative-blank path available");
        }
        // Loading fails unless some decode path exists, the same rule readyForIntake applies.
        if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && !decoderJoint_ && !(decoder_ && joint_)) {
            throw ASRError::processingFailed(
                "No decode path in " + folder.string() +
                ": provide a fused decoder_joint (B1/B2/B3) or both bare decoder + joint.");
        }
        // K comes from the second dimension of the batched joint's encoder_proj input and is left
        // as it was when that shape is unavailable.
        if (jointNoEncProjBatched_) {
            if (const auto* input = jointNoEncProjBatched_->description().input("encoder_proj");
                input && input->shape.size() >= 2 && input->shape[1] >= 1) {
                jointNoEncProjBatchedK_ = input->shape[1];
                logger_.info("Smart-spec K = " + std::to_string(jointNoEncProjBatchedK_) +
                             " (from joint_noencproj_batched encoder_proj input shape)");
            }
        }
        // Matches "0", "false" and "no" in any case; this block only logs the resulting choice.
        const char* smart = std::getenv("VOCALITH_ENABLE_SMART_SPECULATIVE");
        std::string lowered = smart ? smart : "";
        for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (smart && (lowered == "0" || lowered == "false" || lowered == "no")) {
            logger_.info(
                std::string("Smart-spec: explicitly disabled via VOCALITH_ENABLE_SMART_SPECULATIVE=") +
                smart);
        } else if (!jointNoEncProjBatched_) {
            const std::string line =
                "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy "
                "inner loop";
            // A warning only when the variable was set, so an explicit request with missing assets
            // is not silent.
            smart ? logger_.warning(line) : logger_.info(line);
        } else {
            logger_.info("Smart-spec: enabled (default-on; assets present; K=" +
                         std::to_string(jointNoEncProjBatchedK_) + ")");
        }
        // The tokenizer needs the language tag ids from the config to report the detected
        // language.
        tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json",
                                                                           config_.langTagTokenIds);
        // Terms given before loading are matched against the new tokenizer.
        rebuildVocabularyBias();
        // Inside the try so that a failure here also empties the slots.
        resetStates();
    } catch (...) {
        // A failed load leaves no partial bundle behind that intake could mistake for a loaded one.
        clearModelSlots();
        throw;
    }
    // These run after the slots and states are in place, since the options, buffers and warm-up
    // read them.
    refreshPredictionOptions();
    makeStepBuffers();
    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

// Sends one throwaway prediction through the encoder and through each loaded decode model so that
// later first calls are not slow. Every failure is swallowed; without caches or decode state,
// nothing runs.
void StreamingNemotronMultilingualAsrManager::warmupModels() {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    try {
        ml::MultiArray mel(ml::Shape{1, config_.melFeatures, config_.totalMelFrames}, ml::DataType::float32);
        ml::MultiArray melLength(ml::Shape{1}, ml::DataType::int32);
        melLength.setValue(int64_t{0}, static_cast<double>(config_.totalMelFrames));
        ml::MultiArray prompt(ml::Shape{1}, ml::DataType::int32);
        prompt.setValue(int64_t{0}, currentPromptId_);
        encoder_->prediction(ml::FeatureProvider{{"mel", mel},
                                                 {"mel_length", melLength},
                                                 {"cache_channel", cacheChannel_},
                                                 {"cache_time", cacheTime_},
                                                 {"cache_len", cacheLen_},
                                                 {"prompt_id", prompt}});
    } catch (...) {
    }
    ml::MultiArray token;
    ml::MultiArray tokenLength;
    ml::MultiArray frame;
    // If an input array cannot be made, warm-up ends silently.
    try {
        token = ml::MultiArray(ml::Shape{1, 1}, ml::DataType::int32);
        tokenLength = ml::MultiArray(ml::Shape{1}, ml::DataType::int32);
        frame = ml::MultiArray(ml::Shape{1, config_.encoderDim, 1}, ml::DataType::float32);
    } catch (...) {
        return;
    }
    token.setValue(int64_t{0}, static_cast<double>(config_.blankIdx));
    tokenLength.setValue(int64_t{0}, 1);
    // The same step inputs serve both fused paths; only one of them is warmed, in the precedence
    // used by loading.
    const ml::FeatureProvider step{{"token", token},
                                   {"token_length", tokenLength},
                                   {"h_in", hState_},
                                   {"c_in", cState_},
                                   {"encoder", frame}};
    // Keeps one model's failed warm-up from stopping the others or the load.
    const auto attempt = [](auto&& run) {
        try {
            run();
        } catch (...) {
        }
    };
    if (decoderJointArgmax_) {
        attempt([&] { decoderJointArgmax_->prediction(step); });
    } else if (decoderJoint_) {
        attempt([&] { decoderJoint_->prediction(step); });
    } else if (decoder_ && joint_) {
        attempt([&] {
            decoder_->prediction(ml::FeatureProvider{
                {"token", token}, {"token_length", tokenLength}, {"h_in", hState_}, {"c_in", cState_}});
        });
        attempt([&] {
            joint_->prediction(ml::FeatureProvider{
                {"encoder", frame},
                {"decoder", ml::MultiArray(ml::Shape{1, 640, 1}, ml::DataType::float32)}});
        });
    }
    // Uses its own prediction options when set, falling back to defaults.
    if (jointNoEncProjBatched_) {
        attempt([&] {
            jointNoEncProjBatched_->prediction(
                ml::FeatureProvider{
                    {"encoder_proj",
                     ml::MultiArray(ml::Shape{1, jointNoEncProjBatchedK_, 640}, ml::DataType::float32)},
                    {"decoder", ml::MultiArray(ml::Shape{1, 640, 1}, ml::DataType::float32)}},
                jointNoEncProjBatchedPredictionOptions_.value_or(ml::PredictionOptions()));
        });
    }
    logger_.info("Model warm-up complete");
}

}  // namespace vocalith
