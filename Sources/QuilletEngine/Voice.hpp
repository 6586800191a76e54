#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

struct Args;

struct VoiceSample {
    std::string modelId = "pyannote-segmentation+wespeaker-v2";
    std::vector<float> embedding;
    std::int64_t speechMs = 0;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("modelId", modelId).key("embedding").beginArray();
        for (const float value : embedding) json.value(value);
        json.endArray().field("speechMs", speechMs).endObject();
    }
};

// The voice embedding of a read-aloud clip's main voice: the speaker who talks longest in it.
VoiceSample voiceSample(const Args& args, bool allowDownload);

}  // namespace quillet
