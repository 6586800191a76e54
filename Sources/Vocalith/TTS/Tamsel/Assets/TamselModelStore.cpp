/*
 * Finds, downloads and loads the text model, acoustic model and phoneme vocabulary of one Tamsel
 * variant, and hands them out as shared pointers. loadIfNeeded holds loadMutex_ through the whole
 * sequence: the loaded check, the compute-unit test, the download and the loads. A second caller
 * therefore waits and then finds the finished state. mutex_ guards only the three pointers, so
 * models(), vocabulary(), hasModels() and unload() do not wait on a download. Each piece is stored
 * as soon as it is ready, and a load that fails part-way leaves isLoadedLocked() false, so the
 * next call loads everything again.
 */
#include "Vocalith/TTS/Tamsel/Assets/TamselModelStore.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"
#include "Vocalith/TTS/Tamsel/TamselError.hpp"

namespace vocalith {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::Tamsel;

TamselModelStore::TamselModelStore(TamselVariant variant, std::optional<fs::path> directory,
                                   ml::ComputeUnits computeUnits, TtsModelFolder::Loader loader)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      loader_(std::move(loader)) {}

// The caller holds mutex_. All three pieces are required here, unlike hasModels(), which ignores
// the vocabulary.
bool TamselModelStore::isLoadedLocked() const {
    return textModel_ && acousticModel_ && vocab_;
}

void TamselModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Already loaded: return without checking compute units again or touching the disk.
        if (isLoadedLocked()) return;
    }
    // The recurrent layers abort on the GPU, so no file is touched for compute units that include it.
    switch (computeUnits_) {
        case ml::ComputeUnits::cpuOnly:
        case ml::ComputeUnits::cpuAndNeuralEngine:
            break;
        case ml::ComputeUnits::cpuAndGPU:
            throw TamselError::unsupportedComputeUnits("cpuAndGPU");
        case ml::ComputeUnits::all:
            throw TamselError::unsupportedComputeUnits("all");
        // A value outside the listed enumerators is refused too, so only the two choices without
        // the GPU go on to the download.
        default:
            throw TamselError::unsupportedComputeUnits("unknown");
    }
    const fs::path repoDir = ensureModels();
    // The model is loaded without mutex_ held, so readers are not blocked by a slow load; only the
    // assignment is locked.
    auto keep = [&](ModelPointer& field, std::string_view fileName) {
        ModelPointer model = loadModel(repoDir, std::string(fileName));
        std::lock_guard lock(mutex_);
        field = std::move(model);
    };
    keep(textModel_, names::textFile);
    keep(acousticModel_, names::acousticFile);
    std::shared_ptr<const KokoroAneVocab> vocab;
    // Any error from the vocabulary file, a missing file included, becomes modelFileNotFound
    // carrying the file name and the original message.
    try {
        vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(repoDir / names::vocabFile));
    } catch (const std::exception& error) {
        throw TamselError::modelFileNotFound(std::string(names::vocabFile) + ": " + error.what());
    }
    {
        std::lock_guard lock(mutex_);
        vocab_ = std::move(vocab);
    }
    logger_.info("Tamsel " + variant_.rawValue() + " loaded from " + repoDir.string() + " (" +
                 std::string(ml::computeUnitsName(computeUnits_)) + ")");
}

fs::path TamselModelStore::ensureModels() const {
    // An explicit directory wins; otherwise the default root is used, and its errors are not
    // caught here.
    const fs::path root = directory_ ? *directory_ : TtsModelFolder::defaultModelsRoot();
    const Repo repo = variant_.repo();
    const fs::path repoDir = root / repo.folderName();
    // The repository is fetched into root only when a required file is missing; the same repoDir
    // is returned either way.
    if (TtsModelFolder::holdsAll(repoDir, names::requiredModels())) return repoDir;
    logger_.info("Downloading Tamsel " + variant_.rawValue() + " models from the model hub\u2026");
    try {
        ModelHub::download(repo, root, std::nullopt, {}, DownloadConfig::defaults());
    } catch (const std::exception& error) {
        throw TamselError::downloadFailed(error.what());
    }
    // A file still missing is reported by the load that follows.
    return repoDir;
}

TamselModelStore::ModelPointer TamselModelStore::loadModel(const fs::path& repoDir,
                                                           const std::string& fileName) const {
    // A missing file becomes modelFileNotFound and a file that fails to load becomes
    // corruptedModel with the reason; the configuration carries this store's compute units.
    return TtsModelFolder::loadModel(
        repoDir, fileName, MLModelConfigurationUtils::defaultConfiguration(computeUnits_), loader_,
        [](const std::string& name) { return TamselError::modelFileNotFound(name); },
        [](const std::string& name, const std::string& reason) {
            return TamselError::corruptedModel(name, reason);
        });
}

TamselModelStore::Models TamselModelStore::models() const {
    std::lock_guard lock(mutex_);
    // Only the two models are checked here; vocabulary() checks the vocabulary separately.
    if (!textModel_ || !acousticModel_) throw TamselError::notInitialized();
    return {textModel_, acousticModel_};
}

std::shared_ptr<const KokoroAneVocab> TamselModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw TamselError::notInitialized();
    return vocab_;
}

bool TamselModelStore::hasModels() const {
    std::lock_guard lock(mutex_);
    return textModel_ && acousticModel_;
}

// Takes only mutex_. Holders of earlier shared pointers keep those models alive until they drop
// them.
void TamselModelStore::unload() {
    std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

}  // namespace vocalith
