#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

namespace vocalith {
class AsrManager;
}  // namespace vocalith

namespace quillet {

// Forbids every hub request while it lives unless `allowed`: without "--allow-download" a load may
// neither fetch nor delete a cached file, so a damaged model is reported instead. The switch it sets is
// process-wide and loads may overlap (the models load while audio is decoded), so the forbidding scopes
// are counted: the switch stays on until the last of them ends, in whatever order they end, and then
// returns to what it was before the first. A permitted load that overlaps a forbidding one is kept
// offline too; refusing a download is the safe side.
class DownloadPermission {
  public:
    explicit DownloadPermission(bool allowed);
    ~DownloadPermission();
    DownloadPermission(const DownloadPermission&) = delete;
    DownloadPermission& operator=(const DownloadPermission&) = delete;

  private:
    bool forbids_;
};

// The engine's three speech models (recogniser, offline diarizer, speaker-turn model): where they live,
// whether their load would accept what is on disk, and fetching them with progress the application can
// show.
class ModelStore {
  public:
    struct ModelEntry {
        std::string id;
        bool present = false;
        std::string path;

        void writeJson(JsonWriter& json) const {
            json.beginObject().field("id", id).field("present", present).field("path", path).endObject();
        }
    };

    struct Status {
        std::string cacheDir;
        ModelEntry asr;
        ModelEntry diarization;
        ModelEntry speakerTurns;

        void writeModels(JsonWriter& json) const;
        void writeJson(JsonWriter& json) const {
            json.beginObject().field("cacheDir", cacheDir).key("models");
            writeModels(json);
            json.endObject();
        }
    };

    struct ProgressEvent {
        std::string model;
        std::string phase;
        double fraction = 0;
        std::optional<int> completedFiles;
        std::optional<int> totalFiles;
        std::optional<std::string> file;

        void writeJson(JsonWriter& json) const;
    };

    struct ModelDoneEvent {
        std::string model;
        std::string id;
        std::string path;

        void writeJson(JsonWriter& json) const {
            json.beginObject().field("event", "model_done").field("model", model).field("id", id);
            json.field("path", path).endObject();
        }
    };

    struct DoneEvent {
        Status status;

        void writeJson(JsonWriter& json) const {
            json.beginObject().field("event", "done").field("cacheDir", status.cacheDir).key("models");
            status.writeModels(json);
            json.endObject();
        }
    };

    // Hands a progress line to `print` only when the whole percent or the phase (with its
    // completed-file count or file name) changes. One per model being fetched; `report` may be called
    // from any thread, and `print` is called outside the throttle's lock.
    class Throttle {
      public:
        using Print = std::function<void(const ProgressEvent&)>;
        Throttle(std::string model, Print print) : model_(std::move(model)), print_(std::move(print)) {}
        void report(const vocalith::DownloadProgress& progress);

      private:
        std::mutex lock_;
        std::int64_t lastPercent_ = -1;
        std::string lastPhase_;
        std::string model_;
        Print print_;
    };

    // Model ids and folder names, as the JSON lines report them.
    static constexpr const char* asrId = "parakeet-tdt-0.6b-v3";
    static constexpr const char* diarizationId = "pyannote-segmentation+wespeaker-v2";
    static constexpr const char* speakerTurnsId = "nemotron-3-diarization-offline";

    // The speaker-turn model's configuration (the offline preset); it fixes the model file and sub-folder.
    static const vocalith::Nemotron3Config& speakerTurnsConfig();

    // Set once from "--models-dir" before any command runs.
    static void setOverrideRoot(const std::filesystem::path& root);
    static std::optional<std::filesystem::path> overrideRoot();

    // The models folder: "--models-dir", else QUILLET_MODELS_DIR (when not empty), else the library's.
    static std::filesystem::path root();
    static std::filesystem::path asrFolder();
    static std::filesystem::path diarizationFolder();
    static std::filesystem::path speakerTurnsFolder();

    // Whether the load would accept the model's files as they are, by its own checks of them short of
    // loading the programs; a damaged file is not present. The loads themselves try what is merely there,
    // so that damage is reported as damage.
    static bool asrPresent();
    static bool diarizationPresent();
    static bool speakerTurnsPresent();

    // Computed afresh from the disk on every call.
    static Status status();
    static void download(bool asr, bool diarization, bool speakerTurns);

    // The offline diarizer (fetching missing files only when allowed) and, when present, the speaker-turn
    // model, whose failure to load is reported on standard error and otherwise ignored.
    static Diarization loadDiarizer(bool allowDownload);

    // The recogniser with its models loaded, fetching them first when allowed. Throws EngineError:
    // "models_missing" when they are absent and may not be fetched, "processing_failed" otherwise.
    static std::unique_ptr<vocalith::AsrManager> loadAsr(bool allowDownload);
};

}  // namespace quillet
