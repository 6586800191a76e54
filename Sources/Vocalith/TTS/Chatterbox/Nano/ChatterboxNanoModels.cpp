/*
 * Builds a ChatterboxNanoModels for one capacity in three stages. First it makes sure every
 * compiled model and auxiliary file is present under the repo folder, downloading them if needed.
 * Then it loads the four compiled models. Finally it reads and cross-checks the tokenizer, the
 * embedding tables and the voice. The capacity picks the flow and vocoder files and tags the asset
 * check as the extended variant, and the auxiliary files are read through a repair wrapper that
 * receives the loader as a callback.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/Assets/ChatterboxAuxFiles.hpp"

namespace vocalith {

namespace fs = std::filesystem;

namespace {

const AppLogger& chatterboxNanoModelsLogger() {
    static const AppLogger instance("ChatterboxNanoModels");
    return instance;
}

}  // namespace

// This overload uses default Settings: the full Nano table dimensions and an empty loader, which
// falls back to the default bundle loader.
ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler) {
    return load(directory, capacity, progressHandler, Settings());
}

ChatterboxNanoModels ChatterboxNanoModels::load(const std::optional<fs::path>& directory,
                                                ChatterboxNanoOutputCapacity capacity,
                                                const DownloadProgressHandler& progressHandler,
                                                const Settings& settings) {
    namespace names = ModelNames::ChatterboxNano;
    const bool extended = capacity == ChatterboxNanoOutputCapacity::extended;
    // Without a directory the default models root is used, and the repo gets its own subfolder
    // under the root.
    const fs::path root = directory ? *directory : TtsModelFolder::defaultModelsRoot();
    const fs::path repoDir = root / Repo::chatterboxNano.folderName();
    const std::vector<std::string>& aux = names::auxFiles();
    // The order matters: the four names line up with the four slots below, which are prefill,
    // decode, flow and vocoder.
    const std::vector<std::string> modelNames{
        std::string(names::prefillFile), std::string(names::decodeFile),
        std::string(extended ? names::flowFileExtended : names::flowFile),
        std::string(extended ? names::vocoderFileExtended : names::vocoderFile)};
    ChatterboxAuxFiles::ensureAll(Repo::chatterboxNano, root, repoDir, modelNames, aux,
                                  extended ? std::optional<std::string>("extended") : std::nullopt,
                                  progressHandler, "Chatterbox Nano assets found in cache at ",
                                  "Downloading Chatterbox Nano model assets from the model hub\u2026",
                                  "chatterbox-nano", chatterboxNanoModelsLogger());

    ChatterboxNanoModels models;
    models.repoDir = repoDir;
    models.capacity = capacity;
    std::shared_ptr<platform::ml::Model>* slots[] = {&models.prefill, &models.decode, &models.flow,
                                                     &models.vocoder};
    for (size_t i = 0; i < modelNames.size(); ++i) {
        platform::ml::ModelConfiguration configuration;
        configuration.computeUnits = platform::ml::ComputeUnits::cpuAndGPU;
        // A loader set in Settings replaces TtsModelFolder::loadBundle, so tests can inject their
        // own models. Every model is requested with CPU and GPU compute units.
        const fs::path bundle = repoDir / modelNames[i];
        *slots[i] = settings.loader ? settings.loader(bundle, configuration)
                                    : TtsModelFolder::loadBundle(bundle, configuration);
    }

    // Builds the tokenizer, tables and voice together. It checks the tables against the voice and
    // the configured dimensions, then checks the tokenizer's ids against the text embedding's row
    // count. A failed check throws out of the lambda.
    const auto loadAux = [&] {
        auto tokenizer = std::make_shared<const ChatterboxNanoTokenizer>(
            repoDir / names::vocabFile, repoDir / names::mergesFile, repoDir / names::addedTokensFile);
        auto tables = std::make_shared<const ChatterboxTables::Nano>(
            ChatterboxTables::loadNano(repoDir / names::tablesFile));
        auto voice = std::make_shared<const ChatterboxTables::Voice>(
            ChatterboxTables::loadVoice(repoDir / names::defaultVoiceFile));
        ChatterboxTables::validate(*tables, *voice, settings.dimensions);
        tokenizer->validate(tables->textEmb.rows);
        return std::make_tuple(std::move(tokenizer), std::move(tables), std::move(voice));
    };
    // The tuple unpacks into the three shared pointers in the same order the lambda builds it.
    std::tie(models.tokenizer, models.tables, models.voice) = ChatterboxAuxFiles::loadWithRepair(
        Repo::chatterboxNano, repoDir, aux, "chatterbox-nano", chatterboxNanoModelsLogger(), loadAux);
    return models;
}

}  // namespace vocalith
