/*
 * Makes sure the NeuTts model bundles, tokenizer and speaker references are in the cache, then
 * loads them into a NeuTtsModels. The three bundles are listed with their compute units and a
 * member-pointer slot, so a single loop loads each one into its field. A failed load goes to
 * ModelHub for recovery, followed by one more full pass. The tokenizer and each speaker file are
 * then loaded through ChatterboxAuxFiles::loadWithRepair.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"

#include <exception>
#include <string>
#include <vector>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxAuxFiles.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"

namespace vocalith {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;

namespace {

const AppLogger& neuTtsModelsLogger() {
    static const AppLogger instance("NeuTtsModels");
    return instance;
}

struct ModelFile {
    std::string name;
    ComputeUnits units;
    // A pointer to a NeuTtsModels member; `models.*slot` below assigns that field.
    std::shared_ptr<platform::ml::Model> NeuTtsModels::*slot;
};

const std::vector<ModelFile>& modelFiles() {
    namespace names = ModelNames::NeuTts;
    // List order fixes the load order, and with it which name `loading` holds when a load throws.
    static const std::vector<ModelFile> files{
        {std::string(names::prefillFile), ComputeUnits::all, &NeuTtsModels::prefill},
        {std::string(names::decodeFile), ComputeUnits::cpuAndGPU, &NeuTtsModels::decode},
        {std::string(names::codecFile), ComputeUnits::cpuAndNeuralEngine, &NeuTtsModels::codec},
    };
    return files;
}

std::vector<std::string> speakerFiles() {
    std::vector<std::string> files;
    for (std::string_view speaker : NeuTtsConstants::speakers)
        files.push_back("samples/" + std::string(speaker) + ".json");
    return files;
}

}  // namespace

NeuTtsModels NeuTtsModels::load(const std::optional<fs::path>& directory,
                                const DownloadProgressHandler& progressHandler, const Settings& settings) {
    const fs::path root = directory ? *directory : TtsModelFolder::defaultModelsRoot();
    const fs::path repoDir = root / Repo::neuTts.folderName();
    std::vector<std::string> hubFiles;
    for (const ModelFile& file : modelFiles()) hubFiles.push_back(file.name);
    // The tokenizer is fetched together with the bundles but is loaded separately below.
    hubFiles.emplace_back(ModelNames::NeuTts::tokenizerFile);
    const std::vector<std::string> speakers = speakerFiles();
    const auto ensure = [&] {
        ChatterboxAuxFiles::ensureAll(Repo::neuTts, root, repoDir, hubFiles, speakers, std::nullopt,
                                      progressHandler, "NeuTTS-2E assets found in cache at ",
                                      "Downloading NeuTTS-2E model assets from the model hub\u2026", "neutts",
                                      neuTtsModelsLogger());
    };
    ensure();

    NeuTtsModels models;
    models.repoDir = repoDir;
    std::string loading;
    const auto loadModels = [&] {
        for (const ModelFile& file : modelFiles()) {
            // Recorded before each load, so recovery is handed only the bundle that failed.
            loading = file.name;
            platform::ml::ModelConfiguration configuration;
            configuration.computeUnits = file.units;
            const fs::path bundle = repoDir / file.name;
            // When settings.loader is set, it replaces TtsModelFolder::loadBundle for every
            // bundle.
            models.*file.slot = settings.loader ? settings.loader(bundle, configuration)
                                                : TtsModelFolder::loadBundle(bundle, configuration);
        }
    };
    try {
        loadModels();
    } catch (...) {
        // Damaged files are replaced (where downloads are allowed) before the one more try; anything
        // else keeps the cache as it is.
        ModelHub::recoverFromLoadFailure(Repo::neuTts, root, {loading}, std::current_exception());
        // The second pass reloads all three bundles from the start, overwriting any that had
        // already loaded. A failure here propagates to the caller.
        loadModels();
    }

    const std::vector<std::string> tokenizerFile{std::string(ModelNames::NeuTts::tokenizerFile)};
    models.tokenizer = ChatterboxAuxFiles::loadWithRepair(
        Repo::neuTts, repoDir, tokenizerFile, "neutts", neuTtsModelsLogger(), [&] {
            return std::make_shared<const NeuTtsBpeTokenizer>(repoDir / ModelNames::NeuTts::tokenizerFile);
        });
    // The cache check sees only that a speaker file exists; one that does not parse (a truncated body, an
    // error page) would fail every synthesis with that speaker until it is removed.
    for (const std::string& file : speakers) {
        // The parsed reference is discarded; only the load-and-repair step matters here.
        ChatterboxAuxFiles::loadWithRepair(
            Repo::neuTts, repoDir, {file}, "neutts", neuTtsModelsLogger(),
            [&] { return NeuTtsPrompt::SpeakerReference::read(repoDir / file); });
    }
    return models;
}

}  // namespace vocalith
