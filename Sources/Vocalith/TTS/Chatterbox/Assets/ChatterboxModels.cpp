/*
 * Builds the multilingual Chatterbox model set from a models folder. ChatterboxAuxFiles first
 * brings the folder up to date, then the four compiled models load, then tokenizer, tables and
 * voice are read and validated under loadWithRepair. A malformed auxiliary file is therefore
 * deleted, fetched again and read once more. The compiled models load outside that repair, so
 * their errors pass straight through.
 */
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxModels.hpp"

#include <string>
#include <tuple>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxAuxFiles.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

// Function-local static: one logger built on first use and shared by every load.
const AppLogger& logger() {
    static const AppLogger instance("ChatterboxModels");
    return instance;
}

std::shared_ptr<platform::ml::Model> loadOne(const fs::path& repoDir, std::string_view name,
                                             const ChatterboxModels::Settings& settings) {
    platform::ml::ModelConfiguration configuration;
    // Every compiled model gets a CPU-and-GPU configuration, and its bundle path is the model name
    // under the repository folder.
    configuration.computeUnits = platform::ml::ComputeUnits::cpuAndGPU;
    const fs::path bundle = repoDir / name;
    // An empty loader in Settings falls back to TtsModelFolder::loadBundle; a set one receives the
    // same bundle path and configuration.
    return settings.loader ? settings.loader(bundle, configuration)
                           : TtsModelFolder::loadBundle(bundle, configuration);
}

}  // namespace

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler) {
    return load(directory, progressHandler, Settings());
}

ChatterboxModels ChatterboxModels::load(const std::optional<fs::path>& directory,
                                        const DownloadProgressHandler& progressHandler,
                                        const Settings& settings) {
    namespace names = ModelNames::Chatterbox;
    const fs::path root = directory ? *directory : TtsModelFolder::defaultModelsRoot();
    const fs::path repoDir = root / Repo::chatterbox.folderName();
    const std::vector<std::string>& aux = names::auxFiles();

    const std::vector<std::string> modelNames(names::requiredModels().begin(), names::requiredModels().end());
    // No variant is requested; the strings are the cache-hit prefix, the download message and the
    // label used for per-file fetches.
    ChatterboxAuxFiles::ensureAll(Repo::chatterbox, root, repoDir, modelNames, aux, std::nullopt,
                                  progressHandler, "Chatterbox assets found in cache at ",
                                  "Downloading Chatterbox Multilingual model assets from the model hub\u2026",
                                  "chatterbox", logger());

    ChatterboxModels models;
    models.repoDir = repoDir;
    models.prefill = loadOne(repoDir, names::prefillFile, settings);
    models.decode = loadOne(repoDir, names::decodeFile, settings);
    models.flow = loadOne(repoDir, names::flowFile, settings);
    models.vocoder = loadOne(repoDir, names::vocoderFile, settings);

    // All three files are read anew on each call, so the repair's second call sees the freshly
    // fetched files; the tokenizer is checked against the text table's row count.
    const auto loadAux = [&] {
        auto tokenizer = std::make_shared<const ChatterboxTokenizer>(repoDir / names::tokenizerFile);
        auto tables =
            std::make_shared<const ChatterboxTables>(ChatterboxTables::load(repoDir / names::tablesFile));
        auto voice = std::make_shared<const ChatterboxTables::Voice>(
            ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile));
        ChatterboxTables::validate(*tables, *voice, settings.dimensions);
        tokenizer->validate(tables->textEmb.rows);
        return std::make_tuple(std::move(tokenizer), std::move(tables), std::move(voice));
    };
    std::tie(models.tokenizer, models.tables, models.voice) =
        ChatterboxAuxFiles::loadWithRepair(Repo::chatterbox, repoDir, aux, "chatterbox", logger(), loadAux);
    return models;
}

}  // namespace vocalith
