/*
 * Runs the streaming recogniser over the global sample stream. Appended audio is resampled into
 * samples_, whose first sample sits at samplesGlobalStart_. The windower plans windows over that
 * stream; each window is encoded, only its not-yet-decoded frames go through the RNNT decoder, and
 * each token becomes a timing. Every timing goes to pendingTokenTimings_ and also to
 * transcriptCache_, or to vocabTimings_ while a vocabulary session exists. Most public methods run
 * their work through queue_.sync, and the private helpers expect to be called from inside it.
 */
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"

#include <algorithm>
#include <exception>

#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Appends a timing, first cutting the previous one back to its start (never below its own start).
void appendClipped(std::vector<TokenTiming>& timings, const TokenTiming& timing) {
    // Example: the previous token spans 1.00 to 1.08 s and the new one starts at 1.04, so the
    // previous one ends at 1.04. A new start earlier than the previous start leaves the previous
    // token with zero length.
    if (!timings.empty() && timings.back().endTime > timing.startTime) {
        timings.back().endTime = std::max(timing.startTime, timings.back().startTime);
    }
    timings.push_back(timing);
}

}  // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                       UnifiedConfig config,
                                                       UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      windower_(config),
      mlConfiguration_(configuration.value_or(UnifiedModels::defaultConfiguration())) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

std::string StreamingUnifiedAsrManager::displayName() const {
    return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

ml::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
    return queue_.sync([this] { return mlConfiguration_; });
}

void StreamingUnifiedAsrManager::setMlConfiguration(ml::ModelConfiguration configuration) {
    queue_.sync([&] { mlConfiguration_ = std::move(configuration); });
}

std::string StreamingUnifiedAsrManager::streamingEncoderFile() const {
    return ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
}

void StreamingUnifiedAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& directory,
                                            const std::optional<ml::ModelConfiguration>& configuration,
                                            const DownloadProgressHandler& progressHandler) {
    queue_.sync([&] {
        if (configuration) mlConfiguration_ = *configuration;
        // fp16 precision asks the hub for the "fp16" variant; any other precision uses the
        // default.
        const std::optional<std::string> variant = encoderPrecision_ == UnifiedEncoderPrecision::fp16
                                                       ? std::optional<std::string>("fp16")
                                                       : std::nullopt;
        // This already runs inside queue_.sync, so the callback calls the helper that takes no
        // queue.
        UnifiedModels::loadThroughHub(directory, streamingEncoderFile(), variant, progressHandler,
                                      [&](const fs::path& folder) { loadModelsFromFolder(folder); });
    });
}

void StreamingUnifiedAsrManager::loadModels(const fs::path& folder) {
    queue_.sync([&] { loadModelsFromFolder(folder); });
}

void StreamingUnifiedAsrManager::loadModelsFromFolder(const fs::path& folder) {
    logger_.info("Loading Parakeet Unified models from " + folder.string() + "...");
    // Each model stays loaded as soon as it is, even when a later one fails.
    UnifiedModels::load(folder, streamingEncoderFile(), encoderPrecision_, mlConfiguration_, logger_,
                        models_);
    // install() runs even if only some models loaded, and it replaces the decoder, whose state
    // starts afresh.
    install();
    logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

void StreamingUnifiedAsrManager::installModels(UnifiedModels models) {
    queue_.sync([&] {
        models_ = std::move(models);
        install();
    });
}

void StreamingUnifiedAsrManager::install() {
    rnntDecoder_ = std::make_unique<UnifiedRnntDecoder>(models_.decoder, models_.jointDecision, config_);
    melExtractor_ = UnifiedMelExtractor::make(config_.melFeatures, config_.windowSamples());
}

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    // Resampling runs before the queue is entered; only the appends run on it.
    const std::vector<float> converted = audioConverter_.resampleBuffer(buffer);
    queue_.sync([&] {
        samples_.insert(samples_.end(), converted.begin(), converted.end());
        // The same samples go to both buffers, so vocabulary audio tracks samples_ for as long as
        // a session exists.
        if (vocabularyBoosting_) vocabAudio_.insert(vocabAudio_.end(), converted.begin(), converted.end());
    });
}

void StreamingUnifiedAsrManager::processBufferedAudio() {
    queue_.sync([&] {
        // No tokenizer is required here; tokens decoded without one are skipped in processWindow.
        // finish() does require one.
        if (!melExtractor_ || !models_.encoder || !models_.decoder || !models_.jointDecision)
            throw ASRError::notInitialized();
        runWindows(false);
        maybeRescoreSegment(false);
    });
}

std::string StreamingUnifiedAsrManager::finish() {
    return queue_.sync([&] {
        if (!models_.tokenizer || !melExtractor_ || !models_.encoder || !models_.decoder ||
            !models_.jointDecision) {
            throw ASRError::notInitialized();
        }
        // The final pass flushes the remaining audio, and forcing the cut commits every pending
        // timing.
        runWindows(true);
        maybeRescoreSegment(true);
        return currentTranscript();
    });
}

void StreamingUnifiedAsrManager::runWindows(bool isFinal) {
    for (;;) {
        // A copy of the windower, used to roll back the final window when processing it throws.
        const UnifiedStreamingWindower before = windower_;
        const auto plan =
            windower_.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal);
        if (!plan) return;
        try {
            processWindow(*plan);
        } catch (...) {
            // A failed window's frames stay counted as undecoded: the next window reaches back over them as
            // left context and decodes them. The final window has no next one, so it is planned again.
            if (windower_.finalFlushEmitted) {
                windower_.consumedSamples = before.consumedSamples;
                windower_.finalFlushEmitted = false;
            }
            // The error reaches the caller, and the samples of the failed window are not trimmed.
            throw;
        }
        trimSamples();
    }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::WindowPlan& plan) {
    if (!melExtractor_ || !models_.encoder) throw ASRError::notInitialized();
    // Global sample indices become indices into samples_; the check catches audio that was trimmed
    // away or has not arrived yet.
    const int64_t localStart = plan.startSample - samplesGlobalStart_;
    const int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || localEnd > static_cast<int64_t>(samples_.size()) || localEnd < localStart) {
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The buffer is zero-padded to a full window, so a short last window is encoded with a silent
    // tail after count samples.
    std::vector<float> window(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    const int64_t count = std::min(localEnd - localStart, config_.windowSamples());
    std::copy_n(samples_.begin() + localStart, count, window.begin());
    const UnifiedModels::EncodedWindow encoded =
        UnifiedModels::encodeWindow(*models_.encoder, *melExtractor_, window, count);

    // Example: with decodedFrames 100, startFrame 80, validFrames 60 and rightContextFrames 10,
    // frames 20 to 49 are decoded, skipping 20 already-decoded context frames and 10 look-ahead
    // frames, and decodedFrames becomes 130.
    int64_t first = windower_.decodedFrames - plan.startFrame;
    const int64_t end = encoded.validFrames - plan.rightContextFrames;
    if (first < 0 && end > 0) {
        // Only after several failed windows in a row: their frames are out of this window's reach.
        logger_.warning("Frames " + std::to_string(windower_.decodedFrames) + " to " +
                        std::to_string(plan.startFrame - 1) + " could not be decoded and are skipped");
        first = 0;
    }
    // The window holds nothing new to decode.
    if (first < 0 || first >= end) return;
    std::vector<UnifiedRnntDecoder::Emission> emissions;
    if (rnntDecoder_) emissions = rnntDecoder_->decode(encoded.encoded, first, end, plan.startFrame);
    // The frames count as decoded even when no decoder exists and nothing was emitted.
    windower_.decodedFrames = plan.startFrame + end;

    const double secondsPerFrame =
        static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
    for (const auto& emission : emissions) {
        const auto piece = models_.tokenizer ? models_.tokenizer->piece(emission.token) : std::nullopt;
        if (!piece) continue;
        // The decoder receives plan.startFrame, and the frame index is turned into seconds.
        // Example: 1280 samples per frame at 16000 Hz is 0.08 s per frame, so frame 25 spans 2.00
        // to 2.08 s.
        const double start = secondsPerFrame * static_cast<double>(emission.frame);
        const TokenTiming timing{ASRConstants::replacingWordBoundaries(*piece), emission.token, start,
                                 start + secondsPerFrame, emission.prob};
        appendClipped(pendingTokenTimings_, timing);
        if (vocabularyBoosting_) {
            appendClipped(vocabTimings_, timing);
        } else {
            transcriptCache_ += timing.token;
        }
    }
    if (!emissions.empty()) notifyPartial();
}

void StreamingUnifiedAsrManager::trimSamples() {
    // One window of audio before the consumed point is kept as left context. Example: with
    // consumedSamples 100000, a 30000-sample window and a global start of 50000, the first 20000
    // samples go. Nothing is trimmed if the buffer is shorter than the drop.
    const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
    const int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop > 0 && static_cast<int64_t>(samples_.size()) >= drop) {
        samples_.erase(samples_.begin(), samples_.begin() + drop);
        samplesGlobalStart_ = keepFrom;
    }
}

std::string StreamingUnifiedAsrManager::currentTranscript() const {
    // Without a session the transcript is the plain cache; with one, it is the committed rescored
    // text followed by the pending tokens.
    if (!vocabularyBoosting_) return Tokenizer::trimmingSpaceSeparators(transcriptCache_);
    std::string text = rescoredTranscript_;
    for (const TokenTiming& timing : vocabTimings_) text += timing.token;
    return Tokenizer::trimmingSpaceSeparators(text);
}

void StreamingUnifiedAsrManager::notifyPartial() {
    if (partialCallback_)
        StreamingAsrUtils::notify(partialCallback_, currentTranscript(), logger_, "partial");
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
    // Leaves the pending list empty, so the next call returns only later tokens.
    return queue_.sync([&] { return std::exchange(pendingTokenTimings_, {}); });
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
    // Uses the same pending list, so either call empties it for the other.
    return buildWordTimings(consumeTokenTimings());
}

// Clears stream state only; the models, vocabulary session, callback and ML configuration stay.
void StreamingUnifiedAsrManager::resetLocked() {
    samples_.clear();
    samplesGlobalStart_ = 0;
    windower_.consumedSamples = 0;
    windower_.decodedFrames = 0;
    windower_.finalFlushEmitted = false;
    transcriptCache_.clear();
    pendingTokenTimings_.clear();
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
    // The decoder's running state restarts with the stream.
    if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::reset() {
    queue_.sync([&] { resetLocked(); });
}

void StreamingUnifiedAsrManager::cleanup() {
    queue_.sync([&] {
        // Errors from resetting are swallowed, so the models are always released.
        try {
            resetLocked();
        } catch (...) {
        }
        // After this, models must be loaded or installed again before any processing.
        models_ = {};
        rnntDecoder_.reset();
        melExtractor_.reset();
        logger_.info("StreamingUnifiedAsrManager resources cleaned up");
    });
}

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    queue_.sync([&] { partialCallback_ = std::move(callback); });
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() const {
    return queue_.sync([this] { return currentTranscript(); });
}

// Each accessor reads its value on the queue, so it sees the state between operations.
int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
    return queue_.sync([this] { return samplesGlobalStart_; });
}

int64_t StreamingUnifiedAsrManager::retainedSampleCount() const {
    return queue_.sync([this] { return static_cast<int64_t>(samples_.size()); });
}

int64_t StreamingUnifiedAsrManager::vocabAudioGlobalStart() const {
    return queue_.sync([this] { return vocabAudioGlobalStart_; });
}

int64_t StreamingUnifiedAsrManager::vocabAudioSampleCount() const {
    return queue_.sync([this] { return static_cast<int64_t>(vocabAudio_.size()); });
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
    return queue_.sync([this] { return windower_; });
}

}  // namespace vocalith
