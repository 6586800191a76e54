/*
 * Keeps one installed model set behind a mutex-guarded shared pointer that is swapped whole, never
 * edited in place, so each transcription takes a snapshot through installed() and then uses it
 * without the lock. loadModels replaces the snapshot, cleanup replaces it with a copy that has no
 * models, and worker clones share the same snapshot. Files and buffers are resampled to the
 * configured rate and passed to transcribeWithState; a file whose estimated resampled length
 * exceeds the streaming threshold instead goes through a disk-backed source into ChunkProcessor.
 * Any input longer than maxModelSamples opens a progress session, which is finished on success or
 * failed with the thrown exception.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

#include <cmath>
#include <thread>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/AudioConverter.hpp"
#include "Vocalith/Shared/MLArrayCache.hpp"
#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {

using platform::ml::DataType;
using platform::ml::FeatureProvider;
using platform::ml::MultiArray;

// Without models, installed_ is an empty Installed with no models and an empty vocabulary, so
// isAvailable stays false until loadModels is called.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : config_(std::move(config)), installed_(models ? installation(*models) : std::make_shared<Installed>()) {
    // Off the caller's thread: the common arrays are ready by the first transcription, and a session is
    // open for a listener that asks before one.
    ThreadPool::shared().post([emitter = progressEmitter_] {
        // The first shape matches the audio array that preparePreprocessorInput takes from the
        // same cache when a window is full length.
        sharedMLArrayCache().prewarm({{{1, ASRConstants::maxModelSamples}, DataType::float32},
                                      {{1}, DataType::int32},
                                      {{2, 1, 640}, DataType::float32}});
        // The lambda captured the emitter's shared pointer by value, so the emitter stays alive
        // even if this manager is destroyed before the task runs.
        emitter->ensureSession();
    });
}

// The clone shares the const snapshot itself, so a later loadModels or cleanup on either manager
// swaps only that manager's pointer and leaves the other's models in place.
AsrManager::AsrManager(ASRConfig config, std::shared_ptr<const Installed> installed)
    : config_(std::move(config)), installed_(std::move(installed)) {}

// Builds a fresh snapshot. The vocabulary is copied out of the models so that it survives cleanup,
// which resets only the models.
std::shared_ptr<const AsrManager::Installed> AsrManager::installation(const AsrModels& models) {
    auto state = std::make_shared<Installed>();
    state->models = models;
    state->vocabulary = models.vocabulary;
    // The punctuation ids are derived once per load, not once per transcription.
    state->punctuationTokenIds = ASRConstants::punctuationTokenIds(models.vocabulary);
    return state;
}

// Copies the shared pointer under the lock and releases the lock on return, so a concurrent
// loadModels can swap installed_ without freeing a snapshot that a caller still holds.
std::shared_ptr<const AsrManager::Installed> AsrManager::installed() const {
    std::lock_guard lock(mutex_);
    return installed_;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    // The snapshot is built before the lock is taken, so the lock covers only the pointer swap.
    auto next = installation(models);
    {
        std::lock_guard lock(mutex_);
        installed_ = std::move(next);
    }
    logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::cleanup() {
    {
        std::lock_guard lock(mutex_);
        // Vocabulary and punctuation ids stay; only the models go.
        auto next = std::make_shared<Installed>(*installed_);
        next->models.reset();
        installed_ = std::move(next);
    }
    // The array cache is cleared after the lock is released, so readers of installed() never wait
    // on it.
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

// Only the shared array cache is cleared; the models, vocabulary and progress emitter are kept.
void AsrManager::reset() {
    sharedMLArrayCache().clear();
}

// Opens the session if none is open, so a listener can subscribe before a long transcription
// starts and still see all of its reports.
std::shared_ptr<ProgressEmitter::Stream> AsrManager::transcriptionProgressStream() {
    return progressEmitter_->ensureSession();
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto state = installed();
    if (!state->models) return std::nullopt;
    return state->models->version;
}

int64_t AsrManager::decoderLayerCount() const {
    const auto version = modelVersion();
    // With no models the count is 2, the same value decoderLayers gives for every version except
    // tdtCtc110m.
    return version ? version->decoderLayers() : 2;
}

bool AsrManager::melChunkContext() const {
    // A configured override always wins. Otherwise the context is on when no models are loaded or
    // the version is outside the v3 family: v2 gives true, ultra gives false.
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    const auto version = modelVersion();
    return !version || !version->isV3Family();
}

bool AsrManager::isAvailable() const {
    const auto state = installed();
    if (!state->models) return false;
    const AsrModels& models = *state->models;
    if (!models.decoder || !models.joint || !models.preprocessor) return false;
    // Only a fused-encoder version may lack a separate encoder model; every other version needs
    // all four models.
    return models.version.hasFusedEncoder() || models.encoder != nullptr;
}

AsrManager::Vocabulary AsrManager::vocabulary() const {
    return installed()->vocabulary;
}

std::unordered_set<int64_t> AsrManager::punctuationTokenIds() const {
    return installed()->punctuationTokenIds;
}

std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    auto state = installed();
    if (!state->models) return nullptr;
    // new is used here instead of make_unique because the constructor that shares a snapshot is
    // private.
    return std::unique_ptr<AsrManager>(new AsrManager(config_, std::move(state)));
}

// Ids missing from the vocabulary are skipped without error. The remaining pieces are joined,
// word-boundary marks are replaced, and spaces and tabs are trimmed from both ends; text that is
// all whitespace gives an empty string.
std::string AsrManager::convertTokensToText(const std::vector<int64_t>& tokenIds) const {
    if (tokenIds.empty()) return {};
    const auto state = installed();
    std::string joined;
    for (int64_t id : tokenIds) {
        const auto entry = state->vocabulary.find(id);
        if (entry != state->vocabulary.end()) joined += entry->second;
    }
    const std::string text = ASRConstants::replacingWordBoundaries(joined);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // For "  hi ", first is 2 and the last non-blank index is 3, so the length is 2 and the result
    // is "hi".
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

FeatureProvider AsrManager::preparePreprocessorInput(const std::vector<float>& samples,
                                                     std::optional<int64_t> actualLength) const {
    const auto n = static_cast<int64_t>(samples.size());
    // The array comes from the shared cache and may be reused, so every element is overwritten
    // below.
    MultiArray audio = sharedMLArrayCache().getArray({1, n}, DataType::float32);
    float* destination = audio.data<float>();
    const int64_t stride = audio.strides()[1];
    // Each sample is written through the stride of the second dimension, so the code does not
    // assume a contiguous layout.
    for (int64_t i = 0; i < n; ++i) destination[i * stride] = samples[static_cast<std::size_t>(i)];
    MultiArray length({1}, DataType::int32);
    *length.data<int32_t>() = static_cast<int32_t>(actualLength.value_or(n));
    return FeatureProvider{{"audio_signal", audio}, {"audio_length", length}};
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
    // Only input longer than one model window gets a progress session. Shorter input is decoded in
    // a single pass and reports no progress.
    const bool long_ = static_cast<int64_t>(samples.size()) > ASRConstants::maxModelSamples;
    if (long_) progressEmitter_->ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language, stop);
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        // The session is failed with the same exception, and then the exception is rethrown
        // unchanged.
        if (long_) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeBuffer(const platform::audio::PcmBuffer& buffer,
                                       TdtDecoderState& decoderState, std::optional<Language> language) {
    const AudioConverter converter(static_cast<double>(config_.sampleRate), false);
    // No stop token is passed here, so a buffer transcription cannot be cancelled.
    return transcribe(converter.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribeFile(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                     std::optional<Language> language, std::stop_token stop) {
    if (config_.sampleRate <= 0) {
        throw ASRError::processingFailed("Invalid sample rate: " + std::to_string(config_.sampleRate));
    }
    if (config_.streamingEnabled) {
        const platform::audio::AudioFileReader file(url);
        const double fileRate = file.processingFormat().sampleRate;
        // The estimate is the target rate divided by the file rate, times the file's frame count.
        // For example, 16000 / 48000 × 480000 frames gives 160000 samples. A zero file rate makes
        // the estimate non-finite, which falls through to the in-memory path.
        const double estimate = std::ceil(double(config_.sampleRate) / fileRate * double(file.length()));
        if (std::isfinite(estimate) && estimate > double(config_.streamingThreshold)) {
            return transcribeDiskBacked(url, decoderState, language, stop);
        }
    }
    const AudioConverter converter(static_cast<double>(config_.sampleRate), false);
    // Otherwise the whole file is resampled into memory before decoding.
    return transcribe(converter.resampleAudioFile(url), decoderState, language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    if (config_.sampleRate <= 0) {
        throw ASRError::processingFailed("Invalid sample rate: " + std::to_string(config_.sampleRate));
    }
    // The start time is taken before the disk source is built, so writing the temporary file
    // counts in the elapsed time given to the chunk processor.
    const auto start = std::chrono::steady_clock::now();
    DiskBackedSourceResult made =
        AudioSourceFactory().makeDiskBackedSource(url, static_cast<int>(config_.sampleRate));
    auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
    const int64_t count = source->sampleCount();
    // Audio that is too short is rejected before any progress session is opened.
    if (count < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
    const bool long_ = count > ASRConstants::maxModelSamples;
    if (long_) progressEmitter_->ensureSession();
    try {
        ASRResult result = transcribeLong(source, count, start, language, stop);
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_->failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribeLong(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                                     std::chrono::steady_clock::time_point startTime,
                                     std::optional<Language> language, std::stop_token stop) {
    // The handler may outlive this call on a worker; it reaches the emitter, not the recogniser.
    const std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
    const auto progress = [emitter](double fraction) {
        // Once the emitter has been destroyed, lock yields null and the fraction is dropped.
        if (const auto alive = emitter.lock()) alive->report(fraction);
    };
    // The chunk processor reads windows from the source and decodes each one by calling back into
    // this manager.
    return ChunkProcessor::forRecording(std::move(source), totalSamples)
        .process(*this, startTime, progress, language, stop);
}

}  // namespace vocalith
