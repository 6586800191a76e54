#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// The engine's three speech models: where they live, whether they are complete, fetching them.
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

        void writeJson(JsonWriter& json) const;
        void writeModels(JsonWriter& json) const;
    };

    // Set once from "--models-dir" before any command runs.
    static void setOverrideRoot(std::filesystem::path root);
    static std::optional<std::filesystem::path> overrideRoot();

    static Status status();
    static void download(bool asr, bool diarization, bool speakerTurns);
};

}  // namespace quillet
