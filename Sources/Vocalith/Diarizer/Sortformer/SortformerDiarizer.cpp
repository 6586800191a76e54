/*
 * Streams audio into log-mel frames, cuts overlapping chunks from them, runs each chunk through
 * the loaded models with the FIFO and speaker cache, and hands the per-frame speaker probabilities
 * to the shared timeline. Samples enter through addAudio or process. They are resampled to the
 * configured rate and buffered, and each mel frame is computed as soon as its window is filled.
 * process then cuts, runs and commits every complete chunk. finalizeSession pads the tail, drains
 * what is left and turns the tentative predictions into final ones. All buffers, counters and the
 * streaming state sit under one mutex, which the *Locked methods expect to be held.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerDiarizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

namespace {

// Clamps negatives to zero before the cast, so sz(-3) is 0 rather than a huge size_t.
std::size_t sz(std::int64_t value) {
    return static_cast<std::size_t>(std::max<std::int64_t>(value, 0));
}

// Takes the config by value and returns the changed copy, so the caller's config is left
// untouched.
DiarizerTimelineConfig withSpeakers(DiarizerTimelineConfig config, std::int64_t numSpeakers) {
    config.numSpeakers = numSpeakers;
    return config;
}

}  // namespace

// Members initialise in declaration order, so state_ is built from config before config_ takes it
// by move, and stateUpdater_ sees the already-set config_. The timeline's speaker count is forced
// to SortformerConfig::numSpeakers, whatever timelineConfig says.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, const DiarizerTimelineConfig& timelineConfig)
    : timeline_(
          std::make_shared<DiarizerTimeline>(withSpeakers(timelineConfig, SortformerConfig::numSpeakers))),
      state_(config),
      config_(std::move(config)),
      stateUpdater_(config_),
      melSpectrogram_(SortformerFeatureLoader::makeExtractor()) {
    // Needs melSpectrogram_ to be built already, since the priming zeros are sized from its nFFT.
    resetMelStreamLocked();
}

std::vector<float> SortformerDiarizer::normalizeSamples(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate) const {
    // With no rate, or a rate equal to the configured one, the samples are already at the model
    // rate and are only copied.
    if (!sourceSampleRate || *sourceSampleRate == static_cast<double>(config_.sampleRate)) {
        return {samples.begin(), samples.end()};
    }
    // Empty input returns early without building a converter.
    if (samples.empty()) return {};
    return AudioConverter(static_cast<double>(config_.sampleRate), false)
        .resample(samples, *sourceSampleRate);
}

// MARK: - Model installation

void SortformerDiarizer::initialize(const std::filesystem::path& mainModelPath,
                                    std::optional<platform::ml::ComputeUnits> computeUnits) {
    logger_.info("Initializing Sortformer diarizer (combined pipeline mode)");
    // The load runs before the lock is taken, so a slow load does not block readers, and a throw
    // here leaves the installed models untouched.
    auto models = SortformerModels::load(config_, mainModelPath, computeUnits);
    // A mismatch is only logged, and the models are installed anyway.
    validateConfigMatch(models);
    const double seconds = models.compilationDuration();
    {
        // lockForChanging throws when called from the diarizer's own progress callback.
        const auto guard = lockForChanging();
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized in " + StringUtils::fixed(seconds, 2) + "s");
}

void SortformerDiarizer::initialize(SortformerModels models) {
    validateConfigMatch(models);
    {
        const auto guard = lockForChanging();
        installLocked(std::move(models));
    }
    logger_.info("Sortformer initialized with pre-loaded models");
}

void SortformerDiarizer::installLocked(SortformerModels models) {
    models_.emplace(std::move(models));
    // The streaming state and all buffers start over, so nothing computed before the install
    // carries into the new models, and the timeline does not keep its speakers.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
}

void SortformerDiarizer::validateConfigMatch(const SortformerModels& models) const {
    const auto embedded = models.embeddedConfig();
    // Models with no embedded config skip the check.
    if (!embedded) return;
    const SortformerModels::EmbeddedConfig ours{config_.chunkLen, config_.chunkLeftContext,
                                                config_.chunkRightContext, config_.fifoLen,
                                                config_.spkcacheLen};
    if (ours == *embedded) return;
    const auto describe = [](const SortformerModels::EmbeddedConfig& c) {
        return "chunkLen=" + std::to_string(c.chunkLen) + ", leftCtx=" + std::to_string(c.chunkLeftContext) +
               ", rightCtx=" + std::to_string(c.chunkRightContext) +
               ", fifoLen=" + std::to_string(c.fifoLen) + ", spkcacheLen=" + std::to_string(c.spkcacheLen);
    };
    // Logs both configurations field by field instead of throwing, so a mismatched variant still
    // runs.
    logger_.error(
        "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces "
        "incorrect and much slower diarization. diarizer(" +
        describe(ours) + ") vs model(" + describe(*embedded) +
        "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
}

// MARK: - Properties

std::unique_lock<std::mutex> SortformerDiarizer::lockForReading() const {
    // The run that invoked the callback already holds lock_ on this thread, and locking a
    // std::mutex twice from one thread is undefined behavior. So an empty, unowning lock is
    // returned and the fields are read as they stand.
    if (inOwnCallback()) return {};
    return std::unique_lock(lock_);
}

std::unique_lock<std::mutex> SortformerDiarizer::lockForChanging() const {
    // Changes are refused here because the run that holds the lock is partway through using this
    // state.
    if (inOwnCallback())
        throw SortformerError::invalidState("the diarizer was called from its own progress callback");
    return std::unique_lock(lock_);
}

SortformerStreamingState SortformerDiarizer::state() const {
    const auto guard = lockForReading();
    return state_;
}

bool SortformerDiarizer::isAvailable() const {
    const auto guard = lockForReading();
    return models_.has_value();
}

std::int64_t SortformerDiarizer::numFramesProcessed() const {
    const auto guard = lockForReading();
    return numFramesProcessed_;
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
    const auto guard = lockForReading();
    return timeline_;
}

// MARK: - Mel stream

void SortformerDiarizer::resetMelStreamLocked() {
    featureBuffer_.clear();
    audioBuffer_.clear();
    startFeat_ = 0;
    lastAudioSample_ = 0;
    melFramesEmitted_ = 0;
    melInputExhausted_ = false;
    warnedDroppedAudio_ = false;
    realSamplesReceived_ = 0;
    // With half an analysis frame of zeros in front, mel frame k is centred on input sample 160 k.
    audioBuffer_.assign(static_cast<std::size_t>(melSpectrogram_->nFFT() / 2), 0.0f);
}

bool SortformerDiarizer::appendLocked(std::span<const float> samples) {
    // Once finalizeSession has padded the tail, new audio would land after the padding. It is
    // dropped, and the warning is logged only once per session.
    if (melInputExhausted_) {
        if (!warnedDroppedAudio_) {
            logger_.warning(
                "Audio added after finalizeSession is ignored; call reset() to start a new session");
            warnedDroppedAudio_ = true;
        }
        return false;
    }
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    // Counts only real samples, not the priming zeros, so frame availability is measured against
    // received audio.
    realSamplesReceived_ += static_cast<std::int64_t>(samples.size());
    preprocessAudioToFeaturesLocked();
    return true;
}

// Emits every mel frame whose window lies wholly within received audio. For example, with
// melWindow 400 and melStride 160, after 520 samples halfWindow is 200 and available is (520 -
// 200) / 160 + 1 = 3, so frames 0 to 2 are emitted unless they already were.
void SortformerDiarizer::preprocessAudioToFeaturesLocked() {
    const std::int64_t n = realSamplesReceived_;
    const std::int64_t halfWindow = config_.melWindow / 2;
    // With less than half a window of samples, not even frame 0 is filled.
    if (n < halfWindow) return;
    // Frame k needs the samples up to the end of its window, 160 k + 200.
    const std::int64_t available = (n - halfWindow) / config_.melStride + 1;
    if (available > melFramesEmitted_) emitMelFramesLocked(available - melFramesEmitted_);
}

void SortformerDiarizer::emitMelFramesLocked(std::int64_t count) {
    if (count <= 0) return;
    // Consumed samples are erased from the buffer, so lastAudioSample_ carries the sample just
    // before the buffer front across calls.
    const auto mel = melSpectrogram_->computeFlatTransposed(
        audioBuffer_, lastAudioSample_, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
    // Copies at most count frames of melFeatures values, and never more than the extractor
    // returned.
    const std::size_t values = sz(count * config_.melFeatures);
    featureBuffer_.insert(featureBuffer_.end(), mel.mel.begin(),
                          mel.mel.begin() + static_cast<std::ptrdiff_t>(std::min(values, mel.mel.size())));
    // Each emitted frame moves the next frame's start on by one stride. Those samples therefore
    // leave the buffer, and the buffer front stays at the start of the next frame's window.
    const std::size_t consumed = std::min(sz(config_.melStride * count), audioBuffer_.size());
    if (consumed > 0) lastAudioSample_ = audioBuffer_[consumed - 1];
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    melFramesEmitted_ += count;
}

void SortformerDiarizer::padAndEmitRemainingMelLocked() {
    // Runs once per session. melInputExhausted_ also makes appendLocked drop any further audio.
    if (melInputExhausted_) return;
    melInputExhausted_ = true;
    const std::int64_t n = realSamplesReceived_;
    if (n <= 0) return;
    // Counts the frames of the whole signal as if centred framing padded both ends. For example, n
    // 1000, nFFT 512, melWindow 400 and melStride 160 give (1000 + 112) / 160 + 1 = 7 frames.
    const std::int64_t total = (n + melSpectrogram_->nFFT() - config_.melWindow) / config_.melStride + 1;
    const std::int64_t missing = total - melFramesEmitted_;
    if (missing <= 0) return;
    // A tail that decays with the pre-emphasis is silent once emphasised, as the zeros of centred framing
    // are.
    const float preemph = 0.97f;
    // The decay starts from the last buffered sample, or from zero when the buffer is empty.
    float x = audioBuffer_.empty() ? 0.0f : audioBuffer_.back();
    for (int i = 0; i < melSpectrogram_->nFFT() / 2; ++i) {
        x *= preemph;
        audioBuffer_.push_back(x);
    }
    emitMelFramesLocked(missing);
}

// Works in mel frames, S per diarization frame. The core is up to chunkLen*S frames from
// startFeat_. The left context is as much of left*S frames as exists before the core, and a chunk
// is cut only once its whole right context is buffered.
std::optional<SortformerDiarizer::Chunk> SortformerDiarizer::getNextChunkFeaturesLocked() const {
    const std::int64_t S = config_.subsamplingFactor;
    const std::int64_t core = config_.chunkLen * S;
    const std::int64_t left = leftContextFrames() * S;
    const std::int64_t right = rightContextFrames() * S;
    const std::int64_t F = config_.melFeatures;
    if (F <= 0 || core <= 0) return std::nullopt;
    const std::int64_t available = static_cast<std::int64_t>(featureBuffer_.size()) / F;
    const std::int64_t end = std::min(available, startFeat_ + core);
    // A core shorter than chunkLen*S can be cut only when right is zero, since right frames must
    // follow end.
    if (startFeat_ >= end || available < end + right) return std::nullopt;
    Chunk chunk;
    // At the start of a stream fewer frames than left precede the core; startFeat_ 0 gives
    // leftOffset 0, and the chunk begins at the core.
    chunk.leftOffset = std::min(startFeat_, left);
    const std::int64_t first = startFeat_ - chunk.leftOffset;
    chunk.frameCount = end + right - first;
    chunk.features.assign(featureBuffer_.begin() + static_cast<std::ptrdiff_t>(first * F),
                          featureBuffer_.begin() + static_cast<std::ptrdiff_t>((end + right) * F));
    // coreEnd is a buffer index, valid only until compactFeatureBufferLocked shifts the buffer.
    chunk.coreEnd = end;
    return chunk;
}

// Consumes the chunk's core: the next core begins where this one ended, and the frames before it
// remain as left context.
void SortformerDiarizer::commitChunkLocked(const Chunk& chunk) {
    startFeat_ = chunk.coreEnd;
}

void SortformerDiarizer::compactFeatureBufferLocked() {
    // Keep exactly the left context in front of the next core.
    const std::int64_t drop = startFeat_ - leftContextFrames() * config_.subsamplingFactor;
    // For example, startFeat_ 48 with 8 mel frames of left context drops 40 frames and leaves
    // startFeat_ at 8. Nothing is dropped while startFeat_ is still within the left context.
    if (drop < 1) return;
    featureBuffer_.erase(featureBuffer_.begin(),
                         featureBuffer_.begin() + static_cast<std::ptrdiff_t>(drop * config_.melFeatures));
    startFeat_ -= drop;
}

// MARK: - Chunks

StreamingUpdateResult SortformerDiarizer::runChunkLocked(const std::vector<float>& features,
                                                         std::int64_t frameCount, std::int64_t leftContext,
                                                         std::int64_t rightContext) {
    auto out = models_->runMainModel(features, frameCount, state_.spkcache, state_.spkcacheLength,
                                     state_.fifo, state_.fifoLength, config_);
    // Trims the embeddings to chunkLength frames of preEncoderDims values before the state update.
    const std::size_t keep =
        std::min(out.chunkEmbeddings.size(), sz(out.chunkLength) * sz(config_.preEncoderDims));
    out.chunkEmbeddings.resize(keep);
    return stateUpdater_.streamingUpdate(state_, out.chunkEmbeddings, out.predictions, leftContext,
                                         rightContext);
}

std::optional<DiarizerChunkResult> SortformerDiarizer::makeStreamingChunkLocked() {
    if (!models_) throw SortformerError::notInitialized();
    std::vector<float> confirmed;
    std::vector<float> tentative;
    const auto result = [&]() -> std::optional<DiarizerChunkResult> {
        // An empty confirmed list means no frame was finalized, so no chunk result is produced.
        if (confirmed.empty()) return std::nullopt;
        const std::int64_t N = config_.numSpeakers;
        return DiarizerChunkResult(numFramesProcessed_, confirmed,
                                   static_cast<std::int64_t>(confirmed.size()) / N, tentative,
                                   static_cast<std::int64_t>(tentative.size()) / N);
    };
    try {
        // Each pass consumes a core of buffered frames, so the loop ends with the buffer.
        while (auto chunk = getNextChunkFeaturesLocked()) {
            // The left context is what the cut really holds: none for the first chunk of a mel stream,
            // whatever ran before it.
            const std::int64_t S = config_.subsamplingFactor;
            // Converts the mel-frame left offset to diarization frames, rounding to the nearest.
            // With S 8, an offset of 8 gives (8 + 4) / 8 = 1 and an offset of 0 gives 0.
            const std::int64_t leftContext = (chunk->leftOffset + S / 2) / S;
            auto update =
                runChunkLocked(chunk->features, chunk->frameCount, leftContext, rightContextFrames());
            commitChunkLocked(*chunk);
            confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
            // Only the last chunk's tentative predictions stand, since each run supersedes the
            // earlier ones.
            tentative = std::move(update.tentative);
            ++diarizerChunkIndex_;
        }
    } catch (...) {
        compactFeatureBufferLocked();
        if (auto partial = result()) deliverLocked(*partial);
        throw;
    }
    compactFeatureBufferLocked();
    return result();
}

// The frame counter advances only by finalized frames. Tentative frames are counted when the
// session is finalized.
DiarizerTimelineUpdate SortformerDiarizer::deliverLocked(const DiarizerChunkResult& result) {
    numFramesProcessed_ += result.finalizedFrameCount;
    return timeline_->addChunk(result);
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::processLocked() {
    auto result = makeStreamingChunkLocked();
    if (!result) return std::nullopt;
    return deliverLocked(*result);
}

// MARK: - Streaming

void SortformerDiarizer::addAudio(std::span<const float> samples) {
    // This overload must not throw, so it skips lockForChanging, logs the callback case and drops
    // the samples.
    if (inOwnCallback()) {
        logger_.error("addAudio() called from the diarizer's own progress callback is ignored");
        return;
    }
    std::lock_guard guard(lock_);
    appendLocked(samples);
}

void SortformerDiarizer::addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) {
    const auto guard = lockForChanging();
    // Once the session has ended the samples are not resampled; the empty append only triggers the
    // dropped-audio warning.
    if (melInputExhausted_) {
        appendLocked({});
        return;
    }
    appendLocked(normalizeSamples(samples, sourceSampleRate));
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process() {
    const auto guard = lockForChanging();
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::process(std::span<const float> samples,
                                                                  std::optional<double> sourceSampleRate) {
    const auto guard = lockForChanging();
    if (melInputExhausted_) {
        appendLocked({});
        return std::nullopt;
    }
    appendLocked(normalizeSamples(samples, sourceSampleRate));
    return processLocked();
}

std::optional<DiarizerTimelineUpdate> SortformerDiarizer::finalizeSession() {
    const auto guard = lockForChanging();
    if (!models_) throw SortformerError::notInitialized();
    // A second call returns nothing and leaves the timeline finalized.
    if (finalized_) return std::nullopt;
    padAndEmitRemainingMelLocked();

    std::vector<float> collected;
    std::vector<float> tentative;
    bool ran = false;
    // Results go to the timeline through addPredictions below rather than deliverLocked, so the
    // frame counter is advanced here.
    while (auto result = makeStreamingChunkLocked()) {
        collected.insert(collected.end(), result->finalizedPredictions.begin(),
                         result->finalizedPredictions.end());
        numFramesProcessed_ += result->finalizedFrameCount;
        tentative = std::move(result->tentativePredictions);
        ran = true;
    }
    // When no chunk ran, the timeline's own tentative predictions from the last process call are
    // the ones made final.
    if (!ran) tentative = timeline_->tentativePredictions();
    collected.insert(collected.end(), tentative.begin(), tentative.end());
    // Tentative frames become final at the end of the session, so they are counted now, at
    // numSpeakers values per frame.
    numFramesProcessed_ += static_cast<std::int64_t>(tentative.size()) / config_.numSpeakers;

    std::optional<DiarizerTimelineUpdate> update;
    // All remaining frames go in as one final batch before finalize closes the timeline.
    if (!collected.empty()) update = timeline_->addPredictions(collected, {});
    timeline_->finalize();
    finalized_ = true;
    return update;
}

// MARK: - Session

void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
    resetMelStreamLocked();
    diarizerChunkIndex_ = 0;
    numFramesProcessed_ = 0;
    finalized_ = false;
    timeline_->reset(keepingSpeakers);
    featureBuffer_.reserve(sz((config_.chunkMelFrames() + config_.coreFrames()) * config_.melFeatures));
}

void SortformerDiarizer::reset() noexcept {
    if (inOwnCallback()) {
        logger_.error("reset() called from the diarizer's own progress callback is ignored");
        return;
    }
    std::lock_guard guard(lock_);
    // The models stay installed. Only the streaming state, the buffers and the timeline's speakers
    // are cleared.
    state_ = SortformerStreamingState(config_);
    resetBuffersLocked(false);
    logger_.debug("Sortformer state reset");
}

void SortformerDiarizer::cleanup() noexcept {
    if (inOwnCallback()) {
        logger_.error("cleanup() called from the diarizer's own progress callback is ignored");
        return;
    }
    std::lock_guard guard(lock_);
    // Unlike reset, this drops the models too, so isAvailable returns false and process throws
    // notInitialized until initialize runs again.
    models_.reset();
    state_.cleanup();
    resetBuffersLocked(false);
    logger_.info("Sortformer resources cleaned up");
}

}  // namespace vocalith
