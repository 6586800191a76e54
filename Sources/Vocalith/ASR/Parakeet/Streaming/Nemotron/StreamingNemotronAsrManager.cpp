/*
 * Runs a streaming speech recogniser. Loading takes a folder's encoder, decoder, joint, optional
 * fused decoder_joint and tokenizer, fetched through the model hub when needed. It checks them
 * against the chunk geometry, probes the encoder, and only then installs them as one set. Audio is
 * queued, cut into whole chunks and decoded by processChunk. finish pads and decodes the
 * remainder, then returns the text and moves the timings aside. Every public entry point runs its
 * body through queue_.sync, so the caches, decoder state, token lists and audio queue are only
 * touched there. Processing before a successful load throws notInitialized.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "Platform/ML/ModelError.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;

namespace {

// Used when the constructor is given no configuration: CPU plus Neural Engine, with low-precision
// accumulation allowed on the GPU.
ml::ModelConfiguration defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

// The files whose presence decides whether the repository must be fetched.
const ModelNames::NameSet& requiredFiles() {
    namespace names = ModelNames::NemotronStreaming;
    // Built once, on first use. The fused decoder_joint and the metadata are left out because
    // loadFolder loads them only when they exist, so their absence never forces a fetch.
    static const ModelNames::NameSet files{std::string(names::encoderInt8File),
                                           std::string(names::decoderFile), std::string(names::jointFile),
                                           std::string(names::tokenizer)};
    return files;
}

// An encoder that answers only zeros is a bad encoder file: the hub deletes files and fetches them again
// only for errors of the model runtime that blame the files, so the probe's failure travels through it
// as one of those and comes out as itself.
struct EncoderAnswersZeros : ml::ModelError {
    // Keeps the original ASRError so that loadModels can rethrow it unchanged once the hub gives
    // up.
    explicit EncoderAnswersZeros(const ASRError& failure)
        : ml::ModelError(ml::ModelError::Kind::invalidOutput, failure.what()), error(failure) {}
    ASRError error;
};

// The mel frame count an encoder declares for its "mel" input, when it declares one fixed shape.
std::optional<int64_t> declaredMelFrames(const ml::Model& encoder) {
    // Gives nothing when the input is missing, is not rank 3, or is flexible through enumerated
    // shapes or a range. For a fixed shape [1, bands, F] the result is F.
    const ml::FeatureDescription* mel = encoder.description().input("mel");
    if (!mel || mel->shape.size() != 3 || !mel->enumeratedShapes.empty() || !mel->shapeRange.empty()) {
        return std::nullopt;
    }
    return mel->shape[2];
}

}  // namespace

// config_ still holds its default here, so the first decode starts from that default's blank token
// until a load replaces the config.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? std::move(*configuration) : defaultConfiguration()) {
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// Static: builds fresh encoder caches and zeroed decoder states from the geometry alone, with no
// use of the recogniser's current state.
StreamingNemotronAsrManager::FreshState StreamingNemotronAsrManager::freshState(
    const NemotronStreamingConfig& config) {
    const auto caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The encoder counts the chunks it has seen from 1.
    *caches.len.data<int32_t>() = 1;
    // One hidden vector per decoder layer for a batch of one, used for both h and c.
    const ml::Shape stateShape{config.decoderLayers, 1, config.decoderHidden};
    return {caches.channel, caches.time, caches.len,
            EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32),
            EncoderCacheManager::createZeroArray(stateShape, ml::DataType::float32)};
}

// The input is a deterministic ramp that is never zero: i % 17 * 0.01 + 0.1 runs from 0.1 at i = 0
// to 0.26 at i = 16, then starts again at i = 17. A missing output throws processingFailed rather
// than encoderInstantiationFailed, so loadModels does not wrap it for the hub.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput(const ml::Model& encoder,
                                                               const NemotronStreamingConfig& config,
                                                               const FreshState& state) {
    ml::MultiArray mel({1, config.melFeatures, config.totalMelFrames}, ml::DataType::float32);
    float* values = mel.data<float>();
    for (int64_t i = 0; i < mel.count(); ++i) values[i] = static_cast<float>(i % 17) * 0.01f + 0.1f;
    ml::MultiArray melLength({1}, ml::DataType::int32);
    *melLength.data<int32_t>() = static_cast<int32_t>(config.totalMelFrames);
    const ml::FeatureProvider output = encoder.prediction({{"mel", mel},
                                                           {"mel_length", melLength},
                                                           {"cache_channel", state.cacheChannel},
                                                           {"cache_time", state.cacheTime},
                                                           {"cache_len", state.cacheLen}});
    // Any single nonzero value is enough for the probe to pass.
    const ml::MultiArray encoded = output.multiArray("encoded");
    if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    for (const float value : encoded.toFloats()) {
        if (value != 0) return true;
    }
    return false;
}

// These accessors return copies taken on the queue, so callers never see state that a chunk is in
// the middle of changing.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    return queue_.sync([this] { return config_; });
}

ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
    return queue_.sync([this] { return mlConfiguration_; });
}

int64_t StreamingNemotronAsrManager::processedChunks() const {
    return queue_.sync([this] { return processedChunks_; });
}

bool StreamingNemotronAsrManager::usesFusedDecoder() const {
    return queue_.sync([this] { return decoderJoint_ != nullptr; });
}

std::string StreamingNemotronAsrManager::displayName() const {
    return queue_.sync([this] { return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)"; });
}

void StreamingNemotronAsrManager::loadModels() {
    loadModels(std::nullopt, std::nullopt, {});
}

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& directory,
                                             const std::optional<ml::ModelConfiguration>& configuration,
                                             const DownloadProgressHandler& progressHandler) {
    queue_.sync([&] {
        if (configuration) mlConfiguration_ = *configuration;
        // With no chunk size requested, the 2240 streaming repository is the one used.
        const Repo repo =
            requestedChunkSize_ ? requestedChunkSize_->repo() : Repo(Repo::nemotronStreaming2240);
        const fs::path base = directory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
        const fs::path folder = base / repo.folderName();
        try {
            // The callback loads the folder. Only an encoderInstantiationFailed error is wrapped;
            // every other ASRError passes through the hub as itself.
            ModelHub::loadWithRecovery(repo, base, requiredFiles(), std::nullopt, DownloadConfig::defaults(),
                                       progressHandler, [&] {
                                           try {
                                               loadFolder(folder);
                                           } catch (const ASRError& error) {
                                               if (error.kind() != ASRError::Kind::encoderInstantiationFailed)
                                                   throw;
                                               throw EncoderAnswersZeros(error);
                                           }
                                       });
        } catch (const EncoderAnswersZeros& failure) {
            // If the encoder probe still fails after the hub's recovery, the caller sees the
            // probe's ASRError, not the wrapper.
            throw failure.error;
        }
    });
}

// Loads the folder as it stands, with no download and no recovery through the hub.
void StreamingNemotronAsrManager::loadModels(const fs::path& folder) {
    queue_.sync([&] { loadFolder(folder); });
}

// Installs a set the caller built, with the same checks and probe as a loaded folder.
void StreamingNemotronAsrManager::installModels(Models models, const NemotronStreamingConfig& config) {
    queue_.sync([&] { install(std::move(models), config); });
}

void StreamingNemotronAsrManager::loadFolder(const fs::path& folder) {
    namespace names = ModelNames::NemotronStreaming;
    logger_.info("Loading Nemotron models from " + folder.string() + "...");
    Models models;
    // The encoder is loaded first because the metadata parse reads the mel frame count it
    // declares.
    models.encoder = ml::Model::load(folder / names::encoderInt8File, mlConfiguration_);

    // Without a metadata file the current geometry is kept; install then checks it against this
    // encoder.
    NemotronStreamingConfig config = config_;
    const fs::path metadata = folder / names::metadata;
    std::error_code ignored;
    if (fs::exists(metadata, ignored)) {
        // Metadata that leaves out the chunk length takes the one the encoder was exported with.
        config = NemotronStreamingConfig(metadata, declaredMelFrames(*models.encoder));
        logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                     std::to_string(config.chunkMelFrames) + " mel frames");
    }
    models.decoder = ml::Model::load(folder / names::decoderFile, mlConfiguration_);
    models.joint = ml::Model::load(folder / names::jointFile, mlConfiguration_);
    const fs::path fused = folder / names::decoderJointFile;
    if (fs::exists(fused, ignored)) {
        models.decoderJoint = ml::Model::load(fused, mlConfiguration_);
        logger_.info("Loaded fused decoder_joint (B1) — merged inner-loop path enabled");
    }
    // Both models and tokenizer are only gathered here; nothing on the recogniser changes until
    // install succeeds.
    models.tokenizer = std::make_shared<const Tokenizer>(folder / names::tokenizer);
    install(std::move(models), config);
}

void StreamingNemotronAsrManager::install(Models models, const NemotronStreamingConfig& config) {
    // The fused decoder_joint is optional; without it, each decode step runs the decoder and the
    // joint separately.
    if (!models.encoder || !models.decoder || !models.joint || !models.tokenizer) {
        throw std::invalid_argument("A Nemotron model set needs an encoder, decoder, joint and tokenizer");
    }
    config.validate();
    // A geometry the encoder cannot take (metadata of another chunk size, or a folder without metadata
    // loaded after one of another size) would fail on every chunk; it fails the load instead.
    // The caches are checked too, before the probe allocates them.
    const std::pair<const char*, ml::Shape> inputs[] = {
        {"mel", {1, config.melFeatures, config.totalMelFrames}},
        {"cache_channel", config.cacheChannelShape},
        {"cache_time", config.cacheTimeShape}};
    // Inputs the encoder does not describe are not checked.
    for (const auto& [name, shape] : inputs) {
        if (const ml::FeatureDescription* input = models.encoder->description().input(name);
            input && !input->allowsShape(shape)) {
            throw ASRError::processingFailed(std::string("Encoder takes ") + name + " " +
                                             input->describeAllowedShapes() + ", the model geometry gives " +
                                             ml::describeShape(shape));
        }
    }
    // Built before the probe but moved in only after it passes, like the rest of the set.
    NemotronMelExtractor melExtractor(config.melFeatures);
    if (!encoderProducesNonZeroOutput(*models.encoder, config, freshState(config))) {
        throw ASRError::encoderInstantiationFailed(
            "Nemotron int8 encoder returned all-zero output on a load-time probe — the model runtime did not "
            "run it; re-download or update the encoder model.");
    }
    // A second fresh state is made for adoption, separate from the one built for the probe.
    FreshState state = freshState(config);

    // Everything is in hand: the set replaces the earlier one whole, a fused network included, so nothing
    // of an earlier folder (its fused network, caches of its geometry) decodes with the new models.
    config_ = config;
    // The assignments start only after every check has passed, so a failed install leaves the
    // earlier set and its state untouched.
    melExtractor_ = std::move(melExtractor);
    encoder_ = std::move(models.encoder);
    decoder_ = std::move(models.decoder);
    joint_ = std::move(models.joint);
    decoderJoint_ = std::move(models.decoderJoint);
    tokenizer_ = std::move(models.tokenizer);
    adopt(std::move(state));
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// Uses the installed geometry, so the caches always match the encoder that will read them.
void StreamingNemotronAsrManager::resetStates() {
    adopt(freshState(config_));
}

// Clearing melCache_ makes the next chunk start with zero frames in front. lastToken_ goes back to
// blank, the start token of the prediction network.
void StreamingNemotronAsrManager::adopt(FreshState state) {
    cacheChannel_ = state.cacheChannel;
    cacheTime_ = state.cacheTime;
    cacheLen_ = state.cacheLen;
    melCache_ = {};
    hState_ = state.h;
    cState_ = state.c;
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

void StreamingNemotronAsrManager::setPartialCallback(Callback callback) {
    queue_.sync([&] { partialCallback_ = std::move(callback); });
}

// Only queues the audio; no chunk is decoded until processBufferedAudio, process or finish.
void StreamingNemotronAsrManager::appendAudio(const platform::audio::PcmBuffer& buffer) {
    queue_.sync([&] { StreamingAsrUtils::appendAudio(buffer, audioConverter_, audioBuffer_); });
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    queue_.sync([&] {
        if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
        processAvailableChunks();
    });
}

// Always returns an empty string; text arrives through the partial callback, getPartialTranscript
// or finish.
std::string StreamingNemotronAsrManager::process(const platform::audio::PcmBuffer& audioBuffer) {
    return queue_.sync([&] {
        if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
        StreamingAsrUtils::appendAudio(audioBuffer, audioConverter_, audioBuffer_);
        processAvailableChunks();
        return std::string();
    });
}

void StreamingNemotronAsrManager::processAvailableChunks() {
    // Window and step are both one chunk, so consecutive chunks neither overlap nor leave gaps.
    const auto chunkSamples = static_cast<std::size_t>(config_.chunkSamples());
    StreamingAsrUtils::processQueuedChunks(audioBuffer_, audioBufferGeneration_, chunkSamples, chunkSamples,
                                           [this](const std::vector<float>& chunk) { processChunk(chunk); });
}

std::string StreamingNemotronAsrManager::finish() {
    return queue_.sync([&] {
        if (!tokenizer_ || !melExtractor_ || !encoder_ || !decoder_ || !joint_)
            throw ASRError::notInitialized();
        // Every queued sample is decoded: the complete chunks, then the rest padded with zeros.
        processAvailableChunks();
        // Whatever is left is shorter than a chunk when this branch runs.
        if (!audioBuffer_.empty()) {
            const std::size_t queued = audioBuffer_.size();
            const uint64_t generation = audioBufferGeneration_;
            // Pads the remainder up to exactly one chunk; for example, 350 queued samples with
            // 1000-sample chunks get 650 zeros.
            audioBuffer_.resize(static_cast<std::size_t>(config_.chunkSamples()), 0.0f);
            try {
                processAvailableChunks();
            } catch (...) {
                // The queue goes back to the audio it held, without the padding, to be decoded later.
                if (audioBufferGeneration_ == generation) audioBuffer_.resize(queued);
                throw;
            }
        }
        std::string text = decodeText();
        // The encoder caches, decoder state and frame base stay as they are; only the token lists
        // are emptied.
        lastFinishTokenTimings_ = std::move(accumulatedTokenTimings_);
        // The moved-from vector is cleared explicitly because its contents after a move are
        // unspecified.
        accumulatedTokenTimings_.clear();
        accumulatedTokenIds_.clear();
        return text;
    });
}

StreamingNemotronAsrManager::FinishedStream StreamingNemotronAsrManager::finishWithTokenTimings() {
    return queue_.sync([&] {
        // finish already runs through the queue; its timings are copied out here before any later
        // call can replace them.
        std::string text = finish();
        return FinishedStream{std::move(text), lastFinishTokenTimings_};
    });
}

void StreamingNemotronAsrManager::resetLocked() {
    audioBuffer_.clear();
    // The new generation tells a finish that is still running that its queued audio is gone.
    ++audioBufferGeneration_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
    try {
        // A failure to rebuild the states is only logged, so the rest of the reset still takes
        // effect.
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::reset() {
    queue_.sync([&] { resetLocked(); });
}

// After this, every processing call throws notInitialized until models are loaded again.
void StreamingNemotronAsrManager::cleanup() {
    queue_.sync([&] {
        resetLocked();
        melExtractor_.reset();
        encoder_.reset();
        decoder_.reset();
        joint_.reset();
        decoderJoint_.reset();
        tokenizer_.reset();
        cacheChannel_ = {};
        cacheTime_ = {};
        cacheLen_ = {};
        melCache_ = {};
        hState_ = {};
        cState_ = {};
        logger_.info("StreamingNemotronAsrManager resources cleaned up");
    });
}

// Without a tokenizer the text is empty, even when token ids have accumulated.
std::string StreamingNemotronAsrManager::decodeText() const {
    return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    return queue_.sync([this] { return decodeText(); });
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    return queue_.sync([this] { return accumulatedTokenTimings_; });
}

}  // namespace vocalith
