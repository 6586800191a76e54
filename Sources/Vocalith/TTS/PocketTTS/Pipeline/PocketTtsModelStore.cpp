/*
 * Loads a PocketTTS language pack's compiled models once and hands them out to callers on any
 * thread. loadIfNeeded makes sure the files are on disk and loads either the four-model pipeline
 * or the two-function state pipeline plus the Mimi decoder. It then discovers output names and
 * constants and publishes everything in one step under mutex_. The accessors read that snapshot
 * and throw modelNotFound for anything not loaded. A LoadTurn lets only one model or encoder load
 * run at a time, while voices, the cloning encoder and the speaker projection are fetched lazily
 * and cached beside the models.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Vocalith/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/Shared/TtsFile.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::PocketTTS;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the elapsed time since start with two decimals for the load logs; for example, 1.234 s
// gives "1.23".
std::string seconds(Clock::time_point start) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(Clock::now() - start).count());
    return text;
}

// A function name selects one function of a multi-function model; plain models leave it empty.
ml::ModelConfiguration configuration(ml::ComputeUnits units,
                                     std::optional<std::string> functionName = std::nullopt) {
    ml::ModelConfiguration result;
    result.computeUnits = units;
    result.functionName = std::move(functionName);
    return result;
}

// Returns a copy of the value, or throws modelNotFound carrying the message when there is none.
template <class T>
T require(const std::optional<T>& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return *value;
}

// Each projection file must hold exactly this many floats, that is expectedCount * sizeof(float)
// bytes, or it is ignored.
constexpr size_t pocketTtsModelStoreProjectionValues = 32768;

}  // namespace

// Only records the settings; nothing is downloaded or loaded until loadIfNeeded or
// loadMimiEncoderIfNeeded runs.
PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                         PocketTtsComputeUnits computeUnits, TtsModelFolder::Loader loader)
    : language_(language),
      directory_(std::move(directory)),
      precision_(precision),
      placement_(placement),
      computeUnits_(computeUnits),
      loader_(std::move(loader)) {}

// Holds the single load slot for its lifetime, so model loads and encoder loads never overlap. The
// constructor waits on loadTurnFreed_ until no load is running. The stop-token wait returns false
// when a stop is requested first, which becomes a CancellationError with no slot taken.
class PocketTtsModelStore::LoadTurn {
  public:
    LoadTurn(PocketTtsModelStore& store, const std::stop_token& stop) : store_(store) {
        std::unique_lock lock(store_.mutex_);
        if (!store_.loadTurnFreed_.wait(lock, stop, [&] { return !store_.loading_; }))
            throw CancellationError();
        store_.loading_ = true;
    }
    // The flag is cleared under the lock and waiters are woken once it is released; because this
    // runs during exceptions too, a failed load still frees the slot.
    ~LoadTurn() {
        {
            std::lock_guard lock(store_.mutex_);
            store_.loading_ = false;
        }
        store_.loadTurnFreed_.notify_all();
    }
    LoadTurn(const LoadTurn&) = delete;
    LoadTurn& operator=(const LoadTurn&) = delete;

  private:
    PocketTtsModelStore& store_;
};

PocketTtsModelStore::ModelPointer PocketTtsModelStore::loadModel(const fs::path& bundle,
                                                                 const ml::ModelConfiguration& config) const {
    // An injected loader replaces the default bundle loader; a null model from either one becomes
    // modelNotFound naming the bundle's file.
    auto model = loader_ ? loader_(bundle, config) : TtsModelFolder::loadBundle(bundle, config);
    if (!model) throw PocketTTSError::modelNotFound(bundle.filename().string());
    return model;
}

void PocketTtsModelStore::loadIfNeeded(std::stop_token stop) {
    // The turn is taken before loaded_ is checked, so a caller arriving during another load waits
    // for it to finish and then returns without loading again.
    const LoadTurn turn(*this, stop);
    {
        std::lock_guard lock(mutex_);
        if (loaded_) return;
    }
    // Downloads may run here outside mutex_, so the accessors stay usable while they work.
    const fs::path languageRoot =
        PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_, {}, stop);
    {
        std::lock_guard lock(mutex_);
        // The root is published before any model loads, so voiceData and repoDir work even if a
        // later step throws.
        languageRootDirectory_ = languageRoot;
    }
    logger_.info("Loading PocketTTS models (language=" + language_.rawValue() +
                 ", precision=" + (precision_ == PocketTtsPrecision::int8 ? "int8" : "fp16") + ")...");

    // Everything is staged and stored together: a load that fails part-way leaves the store unloaded,
    // so the next call starts again instead of keeping a half-loaded pack for good.
    Loaded staged;
    if (placement_ == PocketTtsModelPlacement::aneState) {
        // The state pipeline fills only stateModels, mimiDecoder, mimiKeys and constants; the
        // step-model accessors then throw, and hasCondPrefill returns false.
        loadStatePipeline(languageRoot, staged);
    } else {
        const auto units = computeUnits_.resolved(placement_);
        const bool ane = placement_ == PocketTtsModelPlacement::ane;
        const auto start = Clock::now();
        // Index i ties each file to stageUnits[i]; only the non-Neural-Engine flowLM step file
        // varies with precision.
        const std::string files[4] = {
            std::string(ane ? names::condPrefillAneFile : names::condPrefillFile),
            ane ? std::string(names::flowlmStepAneFile) : names::flowlmStepFile(precision_),
            std::string(names::flowDecoderFusedFile), std::string(names::mimiDecoderFile)};
        const ml::ComputeUnits stageUnits[4] = {units.conditioner, units.flowLM, units.flowDecoder,
                                                units.mimiDecoder};
        ModelPointer models[4];
        for (int i = 0; i < 4; ++i) {
            models[i] = loadModel(languageRoot / files[i], configuration(stageUnits[i]));
            logger_.info("Loaded " + files[i] + " (computeUnits=" + pocketTtsLabel(stageUnits[i]) + ")");
        }
        // One conditioner model serves as both the prefill model and the step model.
        staged.condStep = staged.condPrefill = models[0];
        staged.flowlmStep = models[1];
        staged.flowDecoder = models[2];
        staged.mimiDecoder = models[3];
        const int layers = language_.transformerLayers();
        using Kind = PocketTtsLayerKeys::ModelKind;
        // Neural Engine models use fixed output names and the others are discovered by shape; a
        // DiscoveryError here abandons the whole staged load.
        if (ane) {
            staged.condLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::conditioner);
            staged.flowlmLayerKeys = PocketTtsLayerKeys::aneKeys(layers, Kind::flowLM);
        } else {
            staged.condLayerKeys = PocketTtsLayerKeys::discover(models[0]->description(), Kind::conditioner,
                                                                layers, "cond_prefill");
            staged.flowlmLayerKeys =
                PocketTtsLayerKeys::discover(models[1]->description(), Kind::flowLM, layers, "flowlm_step");
        }
        // Prefill reuses the step's keys because both come from the same model.
        staged.condPrefillLayerKeys = staged.condLayerKeys;
        staged.mimiKeys = PocketTtsMimiKeys::discover(models[3]->description());
        logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    }
    // Constants come from the language folder in both pipelines.
    staged.constants = PocketTtsConstantsLoader::load(languageRoot);
    logger_.info("PocketTTS constants loaded");
    std::lock_guard lock(mutex_);
    // This moved assignment under the lock is the only place loaded_ becomes set, so readers see
    // either everything or nothing.
    loaded_ = std::move(staged);
}

void PocketTtsModelStore::loadStatePipeline(const fs::path& languageRoot, Loaded& loaded) const {
    const auto start = Clock::now();
    // An unset flowLM compute unit defaults here to CPU plus Neural Engine rather than going
    // through resolved().
    const auto stateUnits = computeUnits_.flowLM.value_or(ml::ComputeUnits::cpuAndNeuralEngine);
    const fs::path stateFile = languageRoot / names::pocketStateFile;
    PocketTtsStateModels state;
    // Both functions come from the same compiled file, and each is loaded as its own model handle.
    state.prefill =
        loadModel(stateFile, configuration(stateUnits, std::string(names::StateFunction::prefill)));
    state.generate =
        loadModel(stateFile, configuration(stateUnits, std::string(names::StateFunction::generate)));
    loaded.stateModels = state;
    logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=" +
                 pocketTtsLabel(stateUnits) + ")");
    // The decoder defaults to CPU only when no compute unit is given.
    const auto mimiUnits = computeUnits_.mimiDecoder.value_or(ml::ComputeUnits::cpuOnly);
    loaded.mimiDecoder = loadModel(languageRoot / names::mimiDecoderFile, configuration(mimiUnits));
    loaded.mimiKeys = PocketTtsMimiKeys::discover(loaded.mimiDecoder->description());
    logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=" + pocketTtsLabel(mimiUnits) + ")");
    logger_.info("PocketTTS state-pipeline models loaded in " + seconds(start) + "s");
}

// Each accessor locks and throws modelNotFound with its message when nothing is loaded or the
// field is empty. Otherwise it returns a copy; for optional fields, the trailing .value() unwraps
// the same return expression.
#define POCKET_LOADED_FIELD(field, message)                                        \
    std::lock_guard lock(mutex_);                                                  \
    if (!loaded_ || !loaded_->field) throw PocketTTSError::modelNotFound(message); \
    return loaded_->field

PocketTtsModelStore::ModelPointer PocketTtsModelStore::condStep() const {
    POCKET_LOADED_FIELD(condStep, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::ModelPointer PocketTtsModelStore::condPrefill() const {
    POCKET_LOADED_FIELD(condPrefill, "PocketTTS cond_prefill model not loaded");
}
// Returns false until a load finishes and in the state pipeline, so callers can check without
// catching.
bool PocketTtsModelStore::hasCondPrefill() const {
    std::lock_guard lock(mutex_);
    return loaded_ && loaded_->condPrefill;
}
PocketTtsModelStore::ModelPointer PocketTtsModelStore::flowlmStep() const {
    POCKET_LOADED_FIELD(flowlmStep, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModelStore::ModelPointer PocketTtsModelStore::flowDecoder() const {
    POCKET_LOADED_FIELD(flowDecoder, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::ModelPointer PocketTtsModelStore::mimiDecoder() const {
    POCKET_LOADED_FIELD(mimiDecoder, "PocketTTS mimi_decoder model not loaded");
}
PocketTtsConstantsBundle PocketTtsModelStore::constants() const {
    POCKET_LOADED_FIELD(constants, "PocketTTS constants not loaded").value();
}
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
    POCKET_LOADED_FIELD(stateModels, "PocketTTS state models not loaded").value();
}
PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
    POCKET_LOADED_FIELD(condLayerKeys, "PocketTTS cond_step layer keys not discovered").value();
}
PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
    POCKET_LOADED_FIELD(flowlmLayerKeys, "PocketTTS flowlm_step layer keys not discovered").value();
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    POCKET_LOADED_FIELD(mimiKeys, "PocketTTS mimi_decoder keys not discovered").value();
}

#undef POCKET_LOADED_FIELD

// Returns nothing instead of throwing when no load has finished.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
    std::lock_guard lock(mutex_);
    return loaded_ ? loaded_->condPrefillLayerKeys : std::nullopt;
}

// Returns the language folder recorded by loadIfNeeded, and throws until a load has recorded one.
fs::path PocketTtsModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    return require(languageRootDirectory_, "PocketTTS repository not loaded");
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice, std::stop_token stop) {
    fs::path languageRoot;
    {
        std::lock_guard lock(mutex_);
        // A cache hit returns without touching the disk; a miss needs a recorded language folder.
        if (const auto found = voiceCache_.find(voice); found != voiceCache_.end()) return found->second;
        languageRoot = require(languageRootDirectory_, "PocketTTS repository not loaded");
    }
    // The download runs outside the lock, so two callers missing the same voice may both fetch it,
    // and the later result replaces the earlier one.
    auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, languageRoot, stop);
    std::lock_guard lock(mutex_);
    voiceCache_.insert_or_assign(voice, data);
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded(std::stop_token stop) {
    // Shares the load slot with loadIfNeeded, so an encoder load waits for a model load and vice
    // versa.
    const LoadTurn turn(*this, stop);
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    // An unset encoder compute unit defaults to CPU plus GPU.
    const auto config = configuration(computeUnits_.mimiEncoder.value_or(ml::ComputeUnits::cpuAndGPU));
    if (language_ != PocketTtsLanguage::english) {
        // Non-English packs try their own encoder first; when it cannot be obtained, control falls
        // through to the shared encoder.
        if (const auto packEncoder =
                PocketTtsResourceDownloader::ensurePackMimiEncoder(language_, directory_, stop)) {
            logger_.info("Loading pack-local Mimi encoder (" + language_.rawValue() + ")...");
            const auto start = Clock::now();
            auto model = loadModel(*packEncoder, config);
            {
                std::lock_guard lock(mutex_);
                mimiEncoderModel_ = std::move(model);
                // This flag tells cloningInputs that no speaker projection is needed.
                mimiEncoderIsPackLocal_ = true;
            }
            logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
            return;
        }
    }
    // English always reaches this shared-encoder path.
    const fs::path shared = PocketTtsResourceDownloader::ensureMimiEncoder(directory_, stop);
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    auto model = loadModel(shared, config);
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(model);
        mimiEncoderIsPackLocal_ = false;
    }
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::ModelPointer PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    return mimiEncoderModel_;
}

// Checks the disk only, without downloading. It returns true if the pack encoder is in the
// language folder or the shared encoder sits two folders above it. It returns false before the
// first load, and filesystem errors count as absent.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        root = languageRootDirectory_;
    }
    if (!root) return false;
    std::error_code error;
    if (fs::exists(*root / names::mimiEncoderV3File, error)) return true;
    return fs::exists(root->parent_path().parent_path() / names::mimiEncoderFile, error);
}

std::string PocketTtsModelStore::missingProjectionMessage() const {
    const std::string raw = language_.rawValue();
    // 24-layer packs are told they lack the projection files; other packs are told they lack their
    // own encoder.
    if (language_.transformerLayers() == 24)
        return "PocketTTS speaker projection assets missing for " + raw +
               " (need encoder_recover_pinv.bin at repo root and speaker_proj_weight.bin in constants_bin). "
               "Live "
               "voice cloning will not place the voice correctly until they are available.";
    return "PocketTTS live voice cloning for the " + raw + " (6-layer) pack requires the pack-local " +
           std::string(names::mimiEncoderV3File) +
           ", which is unavailable \u2014 the shared-encoder fallback produces garbled/truncated output for "
           "this "
           "pack. Retry once the encoder can be downloaded, or use the 24-layer variant (" +
           raw + "_24l).";
}

std::pair<PocketTtsModelStore::ModelPointer, std::optional<PocketTtsVoiceCloner::SpeakerProjection>>
PocketTtsModelStore::cloningInputs() {
    ModelPointer encoder;
    bool packLocal = false;
    std::optional<fs::path> root;
    {
        std::lock_guard lock(mutex_);
        encoder = mimiEncoderModel_;
        packLocal = mimiEncoderIsPackLocal_;
        root = languageRootDirectory_;
    }
    if (!encoder)
        throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    // The pack's own encoder needs no projection. With the shared encoder a pack's projection is used
    // whenever it ships one; the English pack may go without (it speaks the shared encoder's space), while
    // every other pack would come out garbled and still look like a success.
    if (packLocal) return {encoder, std::nullopt};
    // English may run without a recorded root or a projection and gets the encoder with no
    // projection; any other language missing either one throws.
    const bool english = language_ == PocketTtsLanguage::english;
    if (!root && !english) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    auto projection = root ? loadSpeakerProjection(*root) : std::nullopt;
    // Throws processingFailed rather than modelNotFound, with a message that depends on the pack's
    // layer count.
    if (!projection && !english) throw PocketTTSError::processingFailed(missingProjectionMessage());
    return {encoder, std::move(projection)};
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoiceFile(const fs::path& audioFile) {
    const auto [encoder, projection] = cloningInputs();
    // The projection is passed as loaded; the cloner gets none for a pack-local encoder or for
    // English without projection files.
    return PocketTtsVoiceCloner::cloneVoiceFile(audioFile, *encoder, projection);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) {
    const auto [encoder, projection] = cloningInputs();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder, projection);
}

// Only a successful load is cached; a missing or bad file is looked up again on each call and, for
// non-English packs, warned about again.
std::optional<PocketTtsVoiceCloner::SpeakerProjection> PocketTtsModelStore::loadSpeakerProjection(
    const fs::path& languageRoot) {
    {
        std::lock_guard lock(mutex_);
        if (speakerProjectionCache_) return speakerProjectionCache_;
    }
    // The encoder_recover_pinv file is read from two levels above the language folder, and the
    // speaker weight from the pack's constants folder.
    const fs::path repoRoot = languageRoot.parent_path().parent_path();
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> projection;
    if (auto pinv =
            loadFloatBin(repoRoot / names::encoderRecoverPinvFile, pocketTtsModelStoreProjectionValues)) {
        // Both files must load; if either one fails, no projection is built.
        if (auto target = loadFloatBin(languageRoot / names::constantsBinDir / names::speakerProjWeightFile,
                                       pocketTtsModelStoreProjectionValues))
            projection = PocketTtsVoiceCloner::SpeakerProjection{std::move(*pinv), std::move(*target)};
    }
    if (!projection) {
        if (language_ != PocketTtsLanguage::english) logger_.warning(missingProjectionMessage());
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    speakerProjectionCache_ = projection;
    return projection;
}

std::optional<std::vector<float>> PocketTtsModelStore::loadFloatBin(const fs::path& file,
                                                                    size_t expectedCount) const {
    // The size is checked before reading, so a device or FIFO in the pack's place is never read.
    std::error_code status;
    // A missing file returns nothing without a warning; something present that is not a regular
    // file is warned about.
    if (!fs::is_regular_file(file, status)) {
        if (fs::exists(file, status))
            logger_.warning("PocketTTS projection file " + file.filename().string() +
                            " is not a regular file; ignoring.");
        return std::nullopt;
    }
    const uintmax_t fileSize = fs::file_size(file, status);
    // A size that cannot be read is treated as absent, with no warning.
    if (status) return std::nullopt;
    const size_t expectedBytes = expectedCount * sizeof(float);
    const auto wrongSize = [&](uintmax_t size) {
        logger_.warning("PocketTTS projection file " + file.filename().string() + " has " +
                        std::to_string(size) + " bytes, expected " + std::to_string(expectedBytes) +
                        "; ignoring.");
        return std::nullopt;
    };
    // The size must match exactly; a file that is one float short or one float long is rejected,
    // and both sizes are logged.
    if (fileSize != expectedBytes) return wrongSize(fileSize);
    std::string bytes;
    try {
        bytes = TtsFile::readAll(file, expectedBytes);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    // A short read, such as from a file truncated after the size check, is rejected the same way.
    if (bytes.size() != expectedBytes) return wrongSize(bytes.size());
    std::vector<float> values(expectedCount);
    // The bytes are copied in the machine's native float layout, with no conversion.
    std::memcpy(values.data(), bytes.data(), bytes.size());
    // The pack download checks no values, and one non-finite weight turns every cloned voice into noise.
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
        logger_.warning("PocketTTS projection file " + file.filename().string() +
                        " holds non-finite values; ignoring.");
        return std::nullopt;
    }
    return values;
}

}  // namespace vocalith
