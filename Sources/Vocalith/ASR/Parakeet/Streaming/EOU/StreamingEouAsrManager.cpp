/*
 * Public side of the end-of-utterance recogniser. Every entry point wraps its work in queue_.sync,
 * so the mutable fields are only touched on that serial queue. Loading resolves or downloads the
 * repo folder, loads the encoder, decoder, joint model, tokenizer and optional fused model, then
 * install builds the transducer decoder, zeroes the caches and drops queued audio. Audio enters
 * through process, appendAudio or injectSilence and is decoded by processAvailableChunks. finish
 * drains what remains and returns text; reset and cleanup clear state. Models must be installed
 * before any chunk is decoded, or processChunk throws notInitialized.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// The 128 mel rows set here are what processChunk requires for each frame.
StreamingEouAsrManager::StreamingEouAsrManager(ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int64_t eouDebounceMs,
                                               bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(std::make_unique<AudioMelSpectrogram>(
          16000, 128, 512, 160, 400, AudioMelSpectrogram::defaultPreemph, 1, std::ldexp(1.0f, -24),
          AudioMelSpectrogram::LogFloorMode::additive, false)),
      eouDebounceMs_(eouDebounceMs),
      configuration_(std::move(configuration)) {
    logger_.info("Initialized with chunk size: " + std::to_string(chunkSize_.durationMs()) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

// Read through the queue, so the value is consistent with any chunk being processed.
bool StreamingEouAsrManager::eouDetected() const {
    return queue_.sync([this] { return eouDetected_; });
}

ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
    return queue_.sync([this] { return configuration_; });
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
    return queue_.sync([this] { return eouDebounceMs_; });
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
    queue_.sync([&] { eouDebounceMs_ = milliseconds; });
}

int64_t StreamingEouAsrManager::processedChunks() const {
    return queue_.sync([this] { return processedChunks_; });
}

int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
    return queue_.sync([this] { return totalSamplesProcessed_; });
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
    return queue_.sync([this] { return rnntDecoder_ && rnntDecoder_->usesFusedModel(); });
}

// chunkSize_ is const, so no queue hop is needed.
std::string StreamingEouAsrManager::displayName() const {
    return "Parakeet EOU 120M (" + std::to_string(chunkSize_.durationMs()) + "ms)";
}

// Default models directory and the current configuration.
void StreamingEouAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

void StreamingEouAsrManager::loadModels(const fs::path& folder) {
    queue_.sync([&] { loadModelsFromFolder(folder); });
}

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& directory,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    queue_.sync([&] {
        // Replaced before loading, so every model loads with the new configuration.
        if (configuration) configuration_ = *configuration;
        const fs::path base =
            directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory("parakeet-eou-streaming"));
        const Repo repo = chunkSize_.repo();
        const fs::path folder = base / repo.folderName();
        // The folder loader is passed as the callback that loadWithRecovery runs on the resolved
        // repo folder.
        ModelHub::loadWithRecovery(repo, base, ModelNames::ParakeetEOU::requiredModels(), std::nullopt,
                                   DownloadConfig::defaults(), progressHandler,
                                   [&] { loadModelsFromFolder(folder); });
    });
}

void StreamingEouAsrManager::loadModelsFromFolder(const fs::path& folder) {
    logger_.info("Loading models from " + folder.string() + "...");
    Models models;
    // Each field is assigned as soon as its model loads; install then assigns them all again and
    // builds the decoder.
    models.streamingEncoder = ml::Model::load(folder / "streaming_encoder.mlmodelc", configuration_);
    streamingEncoder_ = models.streamingEncoder;
    models.decoder = ml::Model::load(folder / "decoder.mlmodelc", configuration_);
    decoder_ = models.decoder;
    models.joint = ml::Model::load(folder / "joint_decision.mlmodelc", configuration_);
    joint_ = models.joint;
    models.tokenizer = std::make_shared<const Tokenizer>(folder / "vocab.json");
    tokenizer_ = models.tokenizer;

    // The fused model is used only when the variable is exactly "1". A missing file falls back to
    // the separate decoder and joint models with a warning.
    const char* fused = std::getenv("VOCALITH_EOU_FUSED");
    if (fused && std::string_view(fused) == "1") {
        const fs::path fusedPath = folder / fusedModelFile;
        std::error_code ignored;
        // The error_code overload treats a filesystem error as a missing file instead of throwing.
        if (fs::exists(fusedPath, ignored)) {
            models.fused = ml::Model::load(fusedPath, configuration_);
            logger_.info(
                "VOCALITH_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
        } else {
            logger_.warning(std::string("VOCALITH_EOU_FUSED=1 set but ") + fusedModelFile + " not found in " +
                            folder.string() + "; using reference decoder+joint path");
        }
    }
    install(std::move(models));
}

void StreamingEouAsrManager::installModels(Models models) {
    queue_.sync([&] { install(std::move(models)); });
}

// Rebuilds the transducer decoder from the new models and zeroes the encoder caches. It also drops
// queued audio and bumps the generation so an in-progress chunking loop stops using the old
// buffer. Accumulated tokens and counters are kept.
void StreamingEouAsrManager::install(Models models) {
    streamingEncoder_ = std::move(models.streamingEncoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    tokenizer_ = std::move(models.tokenizer);
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_, std::move(models.fused));
    resetStates();
    audioBuffer_.clear();
    ++audioBufferGeneration_;
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetStates() {
    // The pre-cache width depends on chunk size: ms320 gives {1, 128, 9}, the others {1, 128, 16}.
    preCache_ =
        EncoderCacheManager::createZeroArray({1, 128, chunkSize_.preCacheSize()}, ml::DataType::float32);
    // These shapes must equal the encoder's cache outputs, because replacementCache refuses any
    // other shape.
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    cacheLastChannel_ = caches.channel;
    cacheLastTime_ = caches.time;
    cacheLastChannelLen_ = caches.len;
}

std::string StreamingEouAsrManager::process(const platform::audio::PcmBuffer& audioBuffer) {
    // Always returns an empty string; text arrives only through callbacks and the query methods.
    return queue_.sync([&] {
        StreamingAsrUtils::appendAudio(audioBuffer, audioConverter_, audioBuffer_);
        processAvailableChunks();
        return std::string();
    });
}

void StreamingEouAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    queue_.sync([&] { StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_); });
}

void StreamingEouAsrManager::processBufferedAudio() {
    queue_.sync([&] { processAvailableChunks(); });
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    // Bounded so a huge duration cannot exhaust memory: an hour of silence at most per call.
    if (!std::isfinite(seconds) || seconds <= 0) return;
    // Truncated to whole samples and capped at 3600 s. For example, 0.5 s queues 8000 zeros. The
    // zeros are only queued; they are decoded by the next process, processBufferedAudio or finish
    // call.
    const double samples = std::trunc(std::min(seconds, 3600.0) * 16000.0);
    queue_.sync([&] { audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(samples), 0.0f); });
}

std::string StreamingEouAsrManager::finish() {
    return queue_.sync([&] {
        // Every queued sample is decoded: the complete chunks first, then the rest padded with zeros.
        processAvailableChunks();
        // The leftover tail is zero-padded to one full chunkSamples window before decoding.
        StreamingAsrUtils::processRemainingAudio(
            audioBuffer_, static_cast<std::size_t>(chunkSize_.chunkSamples()),
            [this](const std::vector<float>& chunk) { processChunk(chunk); });
        ++audioBufferGeneration_;
        // Without a tokenizer, the accumulated lists are left as they are.
        if (!tokenizer_) return std::string();
        std::string text = StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
        // Clears only the token and timestamp lists; counters, caches and eouDetected_ survive
        // until reset.
        accumulatedTokenIds_.clear();
        accumulatedTokenTimestampsMs_.clear();
        accumulatedRawTokenStrings_.clear();
        accumulatedEouTimestampsMs_.clear();
        return text;
    });
}

// Expects to already be on the queue; reset and cleanup call it inside queue_.sync.
void StreamingEouAsrManager::resetLocked() {
    audioBuffer_.clear();
    ++audioBufferGeneration_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimestampsMs_.clear();
    accumulatedRawTokenStrings_.clear();
    accumulatedEouTimestampsMs_.clear();
    debugFeatureBuffer_.clear();
    processedChunks_ = 0;
    totalSamplesProcessed_ = 0;
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    // A cache-allocation failure is only logged, so the rest of the reset still completes.
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.warning(std::string("Could not reset encoder caches: ") + error.what());
    }
    if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
    queue_.sync([&] { resetLocked(); });
}

// After this, processChunk throws notInitialized until models are loaded again.
void StreamingEouAsrManager::cleanup() {
    queue_.sync([&] {
        resetLocked();
        streamingEncoder_.reset();
        decoder_.reset();
        joint_.reset();
        rnntDecoder_.reset();
        tokenizer_.reset();
        preCache_.reset();
        cacheLastChannel_.reset();
        cacheLastTime_.reset();
        cacheLastChannelLen_.reset();
        logger_.info("StreamingEouAsrManager resources cleaned up");
    });
}

// The callback runs on the queue from within processChunk, after the chunk's state is committed.
void StreamingEouAsrManager::setEouCallback(Callback callback) {
    queue_.sync([&] { eouCallback_ = std::move(callback); });
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
    queue_.sync([&] { partialCallback_ = std::move(callback); });
}

// Empty until a tokenizer is installed.
std::string StreamingEouAsrManager::getPartialTranscript() const {
    return queue_.sync(
        [this] { return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string(); });
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() const {
    return queue_.sync([this] { return accumulatedTokenTimestampsMs_; });
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() const {
    return queue_.sync([this] { return accumulatedRawTokenStrings_; });
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() const {
    return queue_.sync([this] { return accumulatedEouTimestampsMs_; });
}

// The buffer holds mel values only when debugFeatures was set at construction; the file is
// replaced atomically.
void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
    queue_.sync([&] {
        const nlohmann::json document{{"mel_features", debugFeatureBuffer_},
                                      {"count", debugFeatureBuffer_.size()}};
        AtomicFile::write(url, document.dump(2));
        logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + url.string());
    });
}

}  // namespace vocalith
