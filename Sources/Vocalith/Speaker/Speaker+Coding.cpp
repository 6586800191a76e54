/*
 * Maps a Speaker to and from JSON with a fixed key order, writing dates through encodeDate and
 * each history entry through encodeRawEmbedding.
 */
#include "Vocalith/Diarizer/Core/StrictJson.hpp"
#include "Vocalith/Speaker/Speaker.hpp"

namespace vocalith {

nlohmann::ordered_json encodeSpeaker(const Speaker& value) {
    auto history = nlohmann::ordered_json::array();
    for (const auto& entry : value.rawEmbeddings) history.push_back(encodeRawEmbedding(entry));
    return nlohmann::ordered_json{
        {"id", value.id},
        {"name", value.name},
        {"currentEmbedding", value.currentEmbedding},
        {"duration", value.duration},
        {"createdAt", encodeDate(value.createdAt)},
        {"updatedAt", encodeDate(value.updatedAt)},
        {"updateCount", value.updateCount},
        {"rawEmbeddings", std::move(history)},
        {"isPermanent", value.isPermanent},
    };
}

Speaker decodeSpeaker(const nlohmann::ordered_json& json) {
    using namespace strict_json;
    // The constructor's own timestamps are overwritten below from the JSON.
    Speaker speaker(requireString(json, "id"), requireString(json, "name"));
    // Assigned, not passed to the constructor, which would normalise it.
    speaker.currentEmbedding = requireNumbers<float>(json, "currentEmbedding");
    speaker.duration = requireFloat(json, "duration");
    speaker.createdAt = decodeDate(json, "createdAt");
    speaker.updatedAt = decodeDate(json, "updatedAt");
    speaker.updateCount = requireInteger(json, "updateCount");
    // Entries are appended directly rather than through addRawEmbedding, so the 50-entry cap, the
    // energy check and the recomputation of the main embedding are all skipped; a history longer
    // than the cap stays as read.
    for (const auto& entry : requireArray(json, "rawEmbeddings")) speaker.rawEmbeddings.push_back(decodeRawEmbedding(entry));
    speaker.isPermanent = requireBoolean(json, "isPermanent");
    return speaker;
}

}  // namespace vocalith
