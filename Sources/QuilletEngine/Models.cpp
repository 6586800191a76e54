/*
 * Finds, checks, fetches and loads the engine's three speech models under one root folder. root()
 * takes the folder from an override set once, else an environment variable, else the library's
 * default, and every folder and presence check is derived from it afresh on each call, so nothing
 * about the disk is cached. download() runs a table of jobs in a fixed order, each with its own
 * progress throttle, printing a line per finished model and a final status line. The loads refuse
 * early with "not downloaded" when files are missing and fetching is forbidden, and otherwise hold
 * a DownloadPermission for the whole load.
 */
#include "QuilletEngine/Models.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/ModelCache.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// Guarded by overrideLock; empty until setOverrideRoot is called, and then root() uses it before
// anything else.
std::mutex overrideLock;
std::optional<fs::path> overrideRootValue;

std::mutex permissionLock;
// The number of live DownloadPermission objects that forbid downloads; offlineBeforeForbidding is
// the hub's offline setting seen when this count rose from zero, so the last scope can put it
// back.
int forbiddingScopes = 0;              // guarded by permissionLock
bool offlineBeforeForbidding = false;  // guarded by permissionLock

// What a failed load tells the user, with the way out when a model on disk is damaged.
EngineError loadFailure(const std::string& prefix, const std::exception_ptr& error, bool allowDownload) {
    // The rethrow only inspects the error's type; the message is already rendered. Any type other
    // than DownloadError falls into the empty catch and leaves the message unchanged, and the
    // result is always processingFailed.
    std::string message = prefix + vocalith::describeError(error);
    try {
        std::rethrow_exception(error);
    } catch (const vocalith::DownloadError& e) {
        // The hint is added only for a damaged model when fetching was forbidden; with fetching
        // allowed the user already ran the command it would suggest.
        if (e.kind() == vocalith::DownloadError::Kind::modelDamaged && !allowDownload) {
            message += ". Run with --allow-download to replace it with a fresh copy.";
        }
    } catch (...) {
    }
    return EngineError::processingFailed(message);
}

// A set that is not there to load, with what blocks it named when part of it is there (an unfinished
// download, an empty copy): "not downloaded" alone would send the user to fetch what may all be there but
// for one file.
EngineError notDownloaded(const std::string& what, const std::string& command, const fs::path& folder,
                          const vocalith::ModelCache::NameSet& names) {
    std::string blocked;
    // Only compiled model folders are examined, and the first whose fault is anything but "no such
    // file" is named; an absent file adds nothing, so a set that is plainly missing reads just
    // "not downloaded".
    for (const auto& name : vocalith::ModelCache::incompleteFiles(folder, names)) {
        if (!name.ends_with(".mlmodelc")) continue;
        const auto fault = vocalith::ModelCache::compiledModelFault(folder / name, name);
        if (fault && fault->fileCode() != vocalith::FileError::Code::fileNoSuchFile) {
            blocked = " (" + fault->description() + ")";
            break;
        }
    }
    return EngineError::modelsMissing(what + " not downloaded" + blocked +
                                      ". Run `quillet-engine models download " + command + "`.");
}

vocalith::ModelCache::NameSet asrFiles() {
    // The recogniser's required names for v3 int8, with the vocabulary file added so that a
    // missing vocabulary also counts as incomplete.
    auto names = vocalith::AsrModels::getRequiredModels(vocalith::AsrModelVersion::v3,
                                                        vocalith::ParakeetEncoderPrecision::int8);
    names.insert(vocalith::AsrModels::getModelFileNames(vocalith::AsrModelVersion::v3,
                                                        vocalith::ParakeetEncoderPrecision::int8)
                     .vocabulary);
    return names;
}

fs::path folderPath(const std::string& text) {
    // Made absolute, then trailing slashes stripped so "/m/" and "/m" give one path; the size
    // check keeps a lone "/" as the root.
    std::string s = absolutePath(text).string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

DownloadPermission::DownloadPermission(bool allowed) : forbids_(!allowed) {
    // A permitted scope touches neither the counter nor the switch.
    if (!forbids_) return;
    const std::lock_guard guard(permissionLock);
    // Only the first forbidding scope saves the current mode and turns offline on. Example: A
    // forbids (count 1, saves false), B forbids (count 2), A ends (count 1, still offline), B ends
    // (count 0, back to false).
    if (forbiddingScopes++ == 0) {
        offlineBeforeForbidding = vocalith::ModelHub::offlineMode();
        vocalith::ModelHub::setOfflineMode(true);
    }
}

DownloadPermission::~DownloadPermission() {
    if (!forbids_) return;
    const std::lock_guard guard(permissionLock);
    // Only the last scope to end restores the mode, so the order in which scopes end does not
    // matter.
    if (--forbiddingScopes == 0) vocalith::ModelHub::setOfflineMode(offlineBeforeForbidding);
}

void ModelStore::Status::writeModels(JsonWriter& json) const {
    json.beginObject();
    json.key("asr");
    asr.writeJson(json);
    json.key("diarization");
    diarization.writeJson(json);
    json.key("speakerTurns");
    speakerTurns.writeJson(json);
    json.endObject();
}

void ModelStore::ProgressEvent::writeJson(JsonWriter& json) const {
    json.beginObject().field("event", "progress").field("model", model).field("phase", phase);
    json.field("fraction", fraction);
    if (completedFiles) json.field("completedFiles", *completedFiles);
    if (totalFiles) json.field("totalFiles", *totalFiles);
    if (file) json.field("file", *file);
    json.endObject();
}

void ModelStore::Throttle::report(const vocalith::DownloadProgress& progress) {
    // A fraction that is not a number says nothing about progress; one outside 0...1 is held to it.
    if (!std::isfinite(progress.fractionCompleted)) return;
    // Example: a fraction of 1.2 is reported as 1.0; NaN or infinity was dropped above.
    const double f = std::clamp(progress.fractionCompleted, 0.0, 1.0);

    ProgressEvent event;
    event.model = model_;
    // Stays -1 for phases without a file count, so the key still differs between "downloading" at
    // 2 files and at 3 files.
    int number = -1;
    switch (progress.phase.kind()) {
        case vocalith::DownloadPhase::Kind::downloading:
            event.phase = "downloading";
            number = progress.phase.completedFiles();
            event.completedFiles = progress.phase.completedFiles();
            event.totalFiles = progress.phase.totalFiles();
            break;
        case vocalith::DownloadPhase::Kind::compiling:
            event.phase = "compiling";
            event.file = progress.phase.modelName();
            break;
        case vocalith::DownloadPhase::Kind::listing:
            event.phase = "listing";
            break;
    }
    // Example: 0.4237 gives percent 42 and key "downloading|3|"; a later 0.4299 with the same
    // count gives the same pair and is dropped.
    const auto percent = static_cast<std::int64_t>(std::floor(f * 100));
    const std::string key = event.phase + "|" + std::to_string(number) + "|" + event.file.value_or("");
    {
        // Compare and update under one lock so two threads reporting the same step cannot both
        // print it; printing happens after the lock is released.
        std::lock_guard guard(lock_);
        if (percent == lastPercent_ && key == lastPhase_) return;
        lastPercent_ = percent;
        lastPhase_ = key;
    }
    // Three decimals: 0.4237 becomes 0.424.
    event.fraction = std::round(f * 1000) / 1000;
    print_(event);
}

void ModelStore::setOverrideRoot(const fs::path& root) {
    std::lock_guard guard(overrideLock);
    overrideRootValue = folderPath(root.string());
}

std::optional<fs::path> ModelStore::overrideRoot() {
    std::lock_guard guard(overrideLock);
    return overrideRootValue;
}

fs::path ModelStore::root() {
    if (auto root = overrideRoot()) return *root;
    // An empty variable counts as unset. The fallback is the parent of the library's recogniser
    // folder, so that folder sits directly under the root.
    if (const char* env = std::getenv("QUILLET_MODELS_DIR"); env && *env) return folderPath(env);
    return vocalith::MLModelConfigurationUtils::defaultModelsDirectory(vocalith::Repo::parakeetV3)
        .parent_path();
}

const vocalith::Nemotron3Config& ModelStore::speakerTurnsConfig() {
    static const vocalith::Nemotron3Config config = vocalith::Nemotron3Config::offline();
    return config;
}

fs::path ModelStore::asrFolder() {
    // Only the last component of the library's folder is kept, so a different root moves this
    // folder with it.
    return root() /
           vocalith::MLModelConfigurationUtils::defaultModelsDirectory(vocalith::Repo::parakeetV3).filename();
}
fs::path ModelStore::diarizationFolder() {
    return root() /
           vocalith::MLModelConfigurationUtils::defaultModelsDirectory(vocalith::Repo::diarizer).filename();
}
fs::path ModelStore::speakerTurnsFolder() {
    return root() / vocalith::Repo::nemotron3Diarization.folderName();
}

// Present means what the load would accept of the files, by the load's own checks of them (everything
// but running the programs), for every model alike: a damaged file is not present, so that status,
// the load and `models download` (which mends what is not present) agree.
bool ModelStore::asrPresent() {
    return vocalith::AsrModels::modelsUsable(asrFolder(), vocalith::AsrModelVersion::v3,
                                             vocalith::ParakeetEncoderPrecision::int8);
}

bool ModelStore::diarizationPresent() {
    // The diarizer's check, like its load, is handed the root rather than its own folder.
    return vocalith::OfflineDiarizerModels::modelsUsable(root());
}

bool ModelStore::speakerTurnsPresent() {
    return vocalith::Nemotron3Models::modelsUsable(speakerTurnsConfig(), speakerTurnsFolder());
}

ModelStore::Status ModelStore::status() {
    // Each entry queries the disk at this call, so the status reflects files fetched or damaged
    // since the last one.
    Status status;
    status.cacheDir = root().string();
    status.asr = {asrId, asrPresent(), asrFolder().string()};
    status.diarization = {diarizationId, diarizationPresent(), diarizationFolder().string()};
    status.speakerTurns = {speakerTurnsId, speakerTurnsPresent(), speakerTurnsFolder().string()};
    return status;
}

void ModelStore::download(bool asr, bool diarization, bool speakerTurns) {
    // folder and present point at the static members above, so the done line and the re-check use
    // the same definitions as status().
    struct Job {
        bool chosen;
        const char* key;
        const char* id;
        const char* name;  // as the failure messages call the model
        fs::path (*folder)();
        bool (*present)();
        std::function<void(const vocalith::DownloadProgressHandler&)> fetch;
    };
    // Read once and captured by reference by two fetches; the jobs only run inside this call,
    // while it is alive.
    const fs::path models = root();
    const std::vector<Job> jobs = {
        {asr, "asr", asrId, "Parakeet", &asrFolder, &asrPresent,
         [](const vocalith::DownloadProgressHandler& progress) {
             const fs::path folder =
                 vocalith::AsrModels::download(asrFolder(), false, vocalith::AsrModelVersion::v3,
                                               vocalith::ParakeetEncoderPrecision::int8, progress);
             // Files that are all there but damaged are mended by the load's repair, as the other two
             // models' downloads load them.
             if (!asrPresent()) {
                 vocalith::AsrModels::load(folder, std::nullopt, vocalith::AsrModelVersion::v3,
                                           vocalith::ParakeetEncoderPrecision::int8, std::nullopt, progress);
             }
         }},
        {diarization, "diarization", diarizationId, "Diarizer", &diarizationFolder, &diarizationPresent,
         [&models](const vocalith::DownloadProgressHandler& progress) {
             vocalith::OfflineDiarizerModels::load(models, std::nullopt, progress);
         }},
        {speakerTurns, "speakerTurns", speakerTurnsId, "Speaker turns", &speakerTurnsFolder,
         &speakerTurnsPresent,
         [&models](const vocalith::DownloadProgressHandler& progress) {
             vocalith::Nemotron3Models::loadFromHuggingFace(speakerTurnsConfig(), models,
                                                            platform::ml::ComputeUnits::all, progress);
         }},
    };
    // Jobs run in the table order, skipping those not chosen; a failed fetch throws downloadFailed
    // and ends the command, so later models are not fetched.
    for (const auto& job : jobs) {
        if (!job.chosen) continue;
        // A fresh throttle per model, so the last percent of one model does not hide the first
        // lines of the next.
        Throttle throttle(job.key, [](const ProgressEvent& event) { Output::line(event); });
        try {
            job.fetch([&throttle](const vocalith::DownloadProgress& progress) { throttle.report(progress); });
        } catch (...) {
            throw EngineError::downloadFailed(std::string(job.name) + " download failed: " +
                                              vocalith::describeError(std::current_exception()));
        }
        // A fetch that returned without throwing still has to leave files the load would accept;
        // otherwise no done line is printed.
        if (!job.present())
            throw EngineError::downloadFailed(std::string(job.name) + " files incomplete after download");
        Output::line(ModelDoneEvent{job.key, job.id, job.folder().string()});
    }
    // The final status covers all three models, chosen or not.
    Output::line(DoneEvent{status()});
}

Diarization ModelStore::loadDiarizer(bool allowDownload) {
    // Files that are there but damaged are the load's to report, as the damage they are.
    const auto& diarizerFiles = vocalith::ModelNames::OfflineDiarizer::requiredModels();
    // Checked only when fetching is forbidden: missing files get the download instruction instead
    // of a hub error.
    if (!allowDownload &&
        !vocalith::ModelCache::incompleteFiles(diarizationFolder(), diarizerFiles).empty()) {
        throw notDownloaded("Diarization model", "--diarization", diarizationFolder(), diarizerFiles);
    }
    const fs::path models = root();
    // Held until return, so it covers both the diarizer load and the speaker-turn load.
    const DownloadPermission permission(allowDownload);
    Diarization diarization;
    try {
        diarization.models = vocalith::OfflineDiarizerModels::load(models);
    } catch (...) {
        throw loadFailure("Could not load the diarizer: ", std::current_exception(), allowDownload);
    }
    // A damaged speaker-turn model is tried, so that its damage is told.
    if (vocalith::Nemotron3Models::modelsExist(speakerTurnsConfig(), speakerTurnsFolder())) {
        try {
            diarization.turnModel =
                vocalith::Nemotron3Models::loadFromHuggingFace(speakerTurnsConfig(), models);
        } catch (...) {
            // Speaker turns only refine the diarization: without them the offline result stands.
            const std::string line =
                "Nemotron 3 didn't load: " + vocalith::describeError(std::current_exception()) + "\n";
            // The diarization is returned without turnModel; the note goes straight to standard
            // error, not through the JSON output.
            vocalith::AtomicFile::writeAll(STDERR_FILENO, line);
        }
    }
    return diarization;
}

std::unique_ptr<vocalith::AsrManager> ModelStore::loadAsr(bool allowDownload) {
    // Files that are there but unusable are reported by the load as the damage they are.
    if (!allowDownload && !vocalith::ModelCache::incompleteFiles(asrFolder(), asrFiles()).empty()) {
        // Incomplete files are computed against asrFiles(), which adds the vocabulary to the
        // required set.
        throw notDownloaded("Parakeet model", "--asr", asrFolder(), asrFiles());
    }
    const DownloadPermission permission(allowDownload);
    try {
        // Called even when fetching is forbidden; with the permission in force the hub is offline,
        // so it can only use what is on disk.
        const fs::path folder = vocalith::AsrModels::download(
            asrFolder(), false, vocalith::AsrModelVersion::v3, vocalith::ParakeetEncoderPrecision::int8);
        auto models = vocalith::AsrModels::load(folder, std::nullopt, vocalith::AsrModelVersion::v3,
                                                vocalith::ParakeetEncoderPrecision::int8);
        auto manager = std::make_unique<vocalith::AsrManager>(vocalith::ASRConfig::defaults());
        manager->loadModels(models);
        return manager;
    } catch (...) {
        // Every failure here, including one from loadModels, becomes processingFailed with the
        // damage hint when it applies.
        throw loadFailure("Could not load Parakeet: ", std::current_exception(), allowDownload);
    }
}

}  // namespace quillet
