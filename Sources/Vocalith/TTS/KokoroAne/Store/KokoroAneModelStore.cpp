/*
 * Loads and holds the synthesis models for one variant: either a per-stage set of legacy models or
 * one v3 pipeline, along with the vocabulary, repo folder and voice packs. loadIfNeeded lets one
 * caller load while the others wait on a shared future for the same outcome. The load runs without
 * the lock and is committed under mutex_ together with a stop check, so cleanup either cancels a
 * load or clears what it committed. Accessors copy pointers or values out under mutex_.
 * synthesizeV3 runs the pipeline under a separate synthesisMutex_.
 */
#include "Vocalith/TTS/KokoroAne/Store/KokoroAneModelStore.hpp"

#include <cstdio>

#include "Platform/ML/Capabilities.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/G2P/MultilingualG2PModel.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// snprintf writes at most 63 characters plus the terminator, so longer output is cut short rather
// than overrunning the buffer.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A key absent from the pipeline's timings counts as 0 ms.
double timing(const std::map<std::string, double>& timings, const std::string& key) {
    const auto it = timings.find(key);
    return it == timings.end() ? 0 : it->second;
}

// Sums every key that begins with prefix; for {"Albert_0": 1, "Albert_1": 3, "Decoder_0": 2} and
// prefix "Albert_" the total is 4.
double timingsWithPrefix(const std::map<std::string, double>& timings, const std::string& prefix) {
    double total = 0;
    for (const auto& [key, value] : timings)
        if (key.starts_with(prefix)) total += value;
    return total;
}

}  // namespace

KokoroAneModelStore::Environment KokoroAneModelStore::Environment::live() {
    Environment environment;
    environment.loadModel = [](const fs::path& bundle,
                               const platform::ml::ModelConfiguration& configuration) {
        return std::shared_ptr<const platform::ml::Model>(TtsModelFolder::loadBundle(bundle, configuration));
    };
    environment.makeV3Pipeline = [](const fs::path& base, const fs::path& fast, const fs::path& decoder) {
        return std::make_shared<KokoroAneV3Pipeline>(base, fast, decoder);
    };
    // Each call first makes sure the multilingual assets are present, then joins the tokens with
    // no separator, so {"a", "b"} becomes "ab"; an empty result from the model passes through as
    // nullopt.
    environment.multilingualFrenchFallback = [](const std::string& word) -> std::optional<std::string> {
        KokoroAneResourceDownloader::ensureMultilingualG2PAssets();
        const auto tokens = MultilingualG2PModel::shared().phonemize(word, MultilingualG2PLanguage::french());
        if (!tokens) return std::nullopt;
        std::string joined;
        for (const std::string& token : *tokens) joined += token;
        return joined;
    };
    environment.now = [] { return Clock::now(); };
    return environment;
}

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory,
                                         KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                                         KokoroAneVersion version, Environment environment)
    : logger_(AppLogger::defaultSubsystem(), "KokoroAneModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      version_(version),
      environment_(std::move(environment)) {}

// The stop request and the copy of the pending future happen under the lock, but the wait happens
// after it is released. The loading thread takes mutex_ to commit and to clear loadingTask_ before
// it fulfills the promise, so waiting under the lock would deadlock.
KokoroAneModelStore::~KokoroAneModelStore() {
    std::optional<std::shared_future<void>> pending;
    {
        std::lock_guard lock(mutex_);
        loadingStop_.request_stop();
        pending = loadingTask_;
    }
    // The load runs on its caller's thread and touches this store until it ends.
    if (pending) pending->wait();
}

// Caller must hold mutex_. Both versions need vocab_; legacy also needs a model for every stage in
// allCases, and v3 needs the pipeline.
bool KokoroAneModelStore::isLoadedLocked() const {
    if (!vocab_) return false;
    return version_ == KokoroAneVersion::v3 ? v3Pipeline_ != nullptr
                                            : models_.size() == KokoroAneStage::allCases().size();
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

void KokoroAneModelStore::loadIfNeeded() {
    std::promise<void> promise;
    std::stop_token stop;
    {
        std::unique_lock lock(mutex_);
        // The task first: a legacy load commits its models before its default voice, and a caller that
        // arrives in between must share the outcome of that voice rather than see a loaded store.
        if (loadingTask_) {
            // The shared future is copied so it stays valid after the loader resets loadingTask_;
            // get() rethrows the loader's exception to every waiter.
            auto task = *loadingTask_;
            lock.unlock();
            task.get();
            return;
        }
        if (isLoadedLocked()) return;
        // A fresh stop_source for each load, so a stop requested by an earlier cleanup does not
        // cancel this one.
        loadingStop_ = std::stop_source();
        stop = loadingStop_.get_token();
        loadingTask_ = promise.get_future().share();
    }
    std::exception_ptr failure;
    std::optional<std::pair<std::string, KokoroAneVoicePack>> pendingVoice;
    try {
        // Downloads and model loading run with mutex_ released, so other callers can read state or
        // wait on the task meanwhile.
        Loaded loaded = loadModels(stop);
        std::lock_guard lock(mutex_);
        // The check and the commit go together: a cleanup lands before the one or after the other.
        if (stop.stop_requested()) throw CancellationError();
        models_ = std::move(loaded.models);
        v3Pipeline_ = std::move(loaded.pipeline);
        vocab_ = std::move(loaded.vocab);
        repoDirectory_ = loaded.repoDirectory;
        // Only a v3 load returns a default voice here; a legacy load leaves it empty.
        if (loaded.defaultVoice)
            voicePacks_.insert_or_assign(loaded.defaultVoice->first, loaded.defaultVoice->second);
    } catch (...) {
        failure = std::current_exception();
    }
    // The legacy default voice comes after the commit, as a voice request; until it has a pack the store
    // does not count as loaded, so the next call tries again.
    if (!failure && version_ == KokoroAneVersion::legacy) {
        try {
            // voicePack needs repoDirectory_, which is only set by the commit above.
            voicePack(variant_.defaultVoice());
        } catch (...) {
            failure = std::current_exception();
            std::lock_guard lock(mutex_);
            // Clearing models_ and vocab_ makes isLoadedLocked false again, though repoDirectory_
            // stays set.
            models_.clear();
            vocab_.reset();
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The task is removed before the promise is fulfilled; a caller arriving in between finds
        // no task and goes by isLoadedLocked, which after a failure leads it to start a new load.
        loadingTask_.reset();
    }
    if (failure) {
        // Waiters get this exception through the shared future, and this caller gets it rethrown
        // directly.
        promise.set_exception(failure);
        std::rethrow_exception(failure);
    }
    promise.set_value();
}

KokoroAneModelStore::Loaded KokoroAneModelStore::loadModels(const std::stop_token& stop) {
    return version_ == KokoroAneVersion::v3 ? loadV3(stop) : loadLegacy(stop);
}

// The stop token is unused: a legacy load runs to the end, and a cancellation is only seen at the
// commit in loadIfNeeded.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadLegacy(const std::stop_token&) {
    Loaded loaded;
    loaded.repoDirectory = KokoroAneResourceDownloader::ensureModels(variant_, directory_);
    logger_.info("Loading 7 KokoroAne models from " + loaded.repoDirectory.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    for (const KokoroAneStage& stage : KokoroAneStage::allCases()) {
        const std::string bundle = stage.bundleName();
        std::error_code error;
        // With an error_code, symlink_status does not throw; a path that cannot be examined
        // reports as not existing and throws modelNotLoaded naming the bundle. A symlink counts as
        // present even if its target is gone.
        if (!fs::exists(fs::symlink_status(loaded.repoDirectory / bundle, error)))
            throw KokoroAneError::modelNotLoaded(bundle);
        platform::ml::ModelConfiguration configuration;
        switch (stage.kind()) {
            case KokoroAneStage::Kind::albert:
                configuration.computeUnits = computeUnits_.albert;
                break;
            case KokoroAneStage::Kind::postAlbert:
                configuration.computeUnits = computeUnits_.postAlbert;
                break;
            case KokoroAneStage::Kind::alignment:
                configuration.computeUnits = computeUnits_.alignment;
                break;
            case KokoroAneStage::Kind::prosody:
                configuration.computeUnits = computeUnits_.prosody;
                break;
            case KokoroAneStage::Kind::noise:
                configuration.computeUnits = computeUnits_.noise;
                break;
            case KokoroAneStage::Kind::vocoder:
                configuration.computeUnits = computeUnits_.vocoder;
                break;
            case KokoroAneStage::Kind::tail:
                configuration.computeUnits = computeUnits_.tail;
                break;
        }
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded.models[stage] = environment_.loadModel(loaded.repoDirectory / bundle, configuration);
        logger_.info("  loaded " + bundle + " in " + formatted("%.1f", millisecondsSince(stageStart)) +
                     " ms");
    }
    // Elapsed milliseconds are divided by 1000, so 1500 ms logs as 1.50s.
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", millisecondsSince(start) / 1000) +
                 "s");
    // The vocab is read only after every stage loads, so a missing bundle fails before vocab.json
    // is touched.
    loaded.vocab = KokoroAneVocab::load(loaded.repoDirectory / "vocab.json");
    logger_.info("Loaded vocab (" + std::to_string(loaded.vocab.map.size()) + " entries)");
    return loaded;
}

KokoroAneModelStore::Loaded KokoroAneModelStore::loadV3(const std::stop_token& stop) {
    // These checks all run before any download, so an unsupported runtime, variant or compute-unit
    // setting fails without fetching assets.
    if (!platform::ml::capabilities().bucketedSynthesisPipelines)
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 requires a model runtime with bucketed synthesis pipelines, which this one lacks");
    KokoroAneV3Assets::validateVariant(variant_);
    if (computeUnits_ != KokoroAneComputeUnits::defaults() &&
        computeUnits_ != KokoroAneComputeUnits::aneTailGpu())
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 uses its validated compute-unit routing; use default compute units");
    Loaded loaded;
    loaded.repoDirectory = KokoroAneV3Assets::ensure(variant_, directory_, stop);
    loaded.vocab = KokoroAneVocab::load(loaded.repoDirectory / "vocab.json");
    const std::string voice = variant_.defaultVoice();
    // v3 loads the default voice pack inside the load, so it is committed together with the
    // pipeline. Legacy fetches it only after the commit.
    loaded.defaultVoice.emplace(voice, KokoroAneVoicePack::load(KokoroAneV3Assets::ensureVoice(
                                           voice, variant_, loaded.repoDirectory)));
    loaded.pipeline = environment_.makeV3Pipeline(
        loaded.repoDirectory / "base", loaded.repoDirectory / "fast", loaded.repoDirectory / "decoder");
    return loaded;
}

// Returns a shared pointer, so a caller keeps the model alive even if cleanup clears models_ while
// it is in use.
std::shared_ptr<const platform::ml::Model> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto it = models_.find(stage);
    if (it == models_.end()) throw KokoroAneError::modelNotLoaded(stage.bundleName());
    return it->second;
}

std::optional<KokoroAneVocab> KokoroAneModelStore::vocab() const {
    std::lock_guard lock(mutex_);
    return vocab_;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
    auto current = vocab();
    if (!current) throw KokoroAneError::modelNotLoaded("vocab.json");
    return std::move(*current);
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// A cache hit returns under the lock. A miss downloads and parses with the lock released, so two
// callers missing the same voice both load it and the later insert_or_assign replaces the earlier
// pack.
KokoroAneVoicePack KokoroAneModelStore::voicePack(const std::string& voice) {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        if (const auto it = voicePacks_.find(voice); it != voicePacks_.end()) return it->second;
        root = repoDirectory_;
    }
    // Throws before any download when no load has committed a repo directory.
    if (!root) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = version_ == KokoroAneVersion::v3
                              ? KokoroAneV3Assets::ensureVoice(voice, variant_, *root)
                              : KokoroAneResourceDownloader::ensureVoicePack(voice, *root, variant_);
    KokoroAneVoicePack pack = KokoroAneVoicePack::load(file);
    {
        std::lock_guard lock(mutex_);
        voicePacks_.insert_or_assign(voice, pack);
    }
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(std::span<const int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed,
                                                           std::stop_token stop) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        // The pointer is copied out so a concurrent cleanup cannot destroy the pipeline while it
        // runs.
        pipeline = v3Pipeline_;
    }
    if (!pipeline) throw KokoroAneError::modelNotLoaded("ANE-v3");
    // The pipeline gets the timbre values followed by the S values; with n timbre floats, S starts
    // at offset n.
    std::vector<float> style(styleTimbre.begin(), styleTimbre.end());
    style.insert(style.end(), styleS.begin(), styleS.end());
    // synthesisMutex_ runs v3 syntheses on this store one at a time, while mutex_ is already
    // released so state reads and cleanup do not wait on them.
    std::lock_guard serial(synthesisMutex_);
    auto output = pipeline->synthesize(inputIds, style, speed, stop);

    KokoroAneSynthesisResult result;
    result.samples = std::move(output.samples);
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = static_cast<int64_t>(inputIds.size());
    result.acousticFrames = output.acousticFrames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = std::move(output.predictedDurations);
    const auto& t = output.timings;
    // Albert time adds the plain key to any Albert_ keys, decoder time is only the Decoder_ keys,
    // and a stage the pipeline did not report stays 0.
    result.timings.albert = timing(t, "Albert") + timingsWithPrefix(t, "Albert_");
    result.timings.postAlbert = timing(t, "PostAlbert");
    result.timings.alignment = timing(t, "Alignment");
    result.timings.prosody = timing(t, "Prosody");
    result.timings.noise = timing(t, "Noise");
    result.timings.vocoder = timing(t, "Vocoder");
    result.timings.tail = timing(t, "Tail");
    result.timings.nativeSource = timing(t, "NativeSource");
    result.timings.decoder = timingsWithPrefix(t, "Decoder_");
    result.timings.generator = timing(t, "SourceGenerator");
    result.usedFastVocoder = output.usedFastVocoder;
    return result;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    // Stop is requested only while a load is running, and that load's commit check then throws
    // CancellationError; cleanup does not wait for it.
    if (loadingTask_) loadingStop_.request_stop();
    v3Pipeline_.reset();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
    // mandarinCustomLexicon_ is not cleared, so a Mandarin pipeline rebuilt after cleanup gets the
    // same custom lexicon.
    models_.clear();
    voicePacks_.clear();
}

}  // namespace vocalith
