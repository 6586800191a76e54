#include "QuilletEngine/Models.hpp"

#include <mutex>

#include "QuilletEngine/EngineError.hpp"

namespace quillet {

namespace {

std::mutex overrideLock;
std::optional<std::filesystem::path> overrideRootValue;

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

void ModelStore::Status::writeJson(JsonWriter& json) const {
    json.beginObject().field("cacheDir", cacheDir).key("models");
    writeModels(json);
    json.endObject();
}

void ModelStore::setOverrideRoot(std::filesystem::path root) {
    std::lock_guard guard(overrideLock);
    overrideRootValue = std::move(root);
}

std::optional<std::filesystem::path> ModelStore::overrideRoot() {
    std::lock_guard guard(overrideLock);
    return overrideRootValue;
}

ModelStore::Status ModelStore::status() {
    throw EngineError::internal("The models command is not available in this build yet");
}

void ModelStore::download(bool, bool, bool) {
    throw EngineError::internal("The models command is not available in this build yet");
}

}  // namespace quillet
