#include "QuilletEngine/Models.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Output.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {

namespace fs = std::filesystem;

namespace {

std::mutex overrideLock;
std::optional<fs::path> overrideRootValue;

// Files each model needs. The speaker-turn model is the offline, single-graph build; a compiled model
// on this platform is complete when its description (model.json) is there.
constexpr const char* asrFiles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                    "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
constexpr const char* diarizationFiles[] = {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                                            "PldaRho.mlmodelc", "plda-parameters.json"};
constexpr const char* speakerTurnsSubdirectory = "monolithic/v2";
constexpr const char* speakerTurnsModelFile = "Nemotron3Diarizer_offline.mlmodelc";
constexpr const char* compiledModelMarker = "model.json";
constexpr const char* silenceEmbeddingFile = "learnable_sil_emb.bin";
constexpr const char* weightsVersionFile = ".vocalith-nemotron3-weights";
constexpr const char* weightsVersion = "ga-2026-09-23";
// A marker larger than this is not one the loader wrote.
constexpr std::streamsize maxMarkerBytes = 4096;

fs::path folderPath(const std::string& text) {
    fs::path path = fs::absolute(text);
    std::string s = path.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The library's own models folder: "Vocalith/Models" in the user's application data folder.
fs::path libraryModelsFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return fs::path(data) / "Vocalith" / "Models";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share" / "Vocalith" / "Models";
}

bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

template <std::size_t N>
bool allExist(const fs::path& folder, const char* const (&names)[N]) {
    for (const char* name : names) {
        if (!pathExists(folder / name)) return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    constexpr const char* space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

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

std::optional<ModelStore::ProgressEvent> ModelStore::Throttle::filter(const vocalith::DownloadProgress& progress) {
    // A fraction that is not a number says nothing about progress; one outside 0...1 is held to it.
    if (!std::isfinite(progress.fractionCompleted)) return std::nullopt;
    const double f = std::clamp(progress.fractionCompleted, 0.0, 1.0);

    ProgressEvent event;
    event.model = model_;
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
    const auto percent = static_cast<std::int64_t>(std::floor(f * 100));
    const std::string key = event.phase + "|" + std::to_string(number) + "|" + event.file.value_or("");
    {
        std::lock_guard guard(lock_);
        if (percent == lastPercent_ && key == lastPhase_) return std::nullopt;
        lastPercent_ = percent;
        lastPhase_ = key;
    }
    event.fraction = std::round(f * 1000) / 1000;
    return event;
}

void ModelStore::Throttle::report(const vocalith::DownloadProgress& progress) {
    if (const auto event = filter(progress)) Output::line(*event);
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
    if (const char* env = std::getenv("QUILLET_MODELS_DIR"); env && *env) return folderPath(env);
    return libraryModelsFolder();
}

fs::path ModelStore::asrFolder() { return root() / vocalith::Repo::parakeetV3.folderName(); }
fs::path ModelStore::diarizationFolder() { return root() / vocalith::Repo::diarizer.folderName(); }
fs::path ModelStore::speakerTurnsFolder() { return root() / vocalith::Repo::nemotron3Diarization.folderName(); }

bool ModelStore::asrPresent() { return allExist(asrFolder(), asrFiles); }

bool ModelStore::diarizationPresent() { return allExist(diarizationFolder(), diarizationFiles); }

bool ModelStore::speakerTurnsPresent() {
    const fs::path folder = speakerTurnsFolder();
    if (!pathExists(folder / speakerTurnsSubdirectory / speakerTurnsModelFile / compiledModelMarker)) return false;
    if (!pathExists(folder / silenceEmbeddingFile)) return false;
    std::ifstream marker(folder / weightsVersionFile, std::ios::binary);
    if (!marker) return false;
    std::string text(maxMarkerBytes + 1, '\0');
    marker.read(text.data(), maxMarkerBytes + 1);
    if (marker.gcount() > maxMarkerBytes) return false;
    text.resize(static_cast<std::size_t>(marker.gcount()));
    return trimmed(text) == weightsVersion;
}

ModelStore::Status ModelStore::status() {
    Status status;
    status.cacheDir = root().string();
    status.asr = {asrId, asrPresent(), asrFolder().string()};
    status.diarization = {diarizationId, diarizationPresent(), diarizationFolder().string()};
    status.speakerTurns = {speakerTurnsId, speakerTurnsPresent(), speakerTurnsFolder().string()};
    return status;
}

void ModelStore::download(bool, bool, bool) {
    // Fetching needs the model hub client and cache, which this build does not have yet.
    throw EngineError::internal("Model download is not available in this build yet");
}

}  // namespace quillet
