#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// A change of who a call application shows as talking.
struct SpeakerEvent {
    std::int64_t t = 0;  // milliseconds since the watcher's start instant
    std::string app;
    std::vector<std::string> names;  // sorted, without duplicates; empty when nobody talks

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("t", t).field("app", app).key("names").beginArray();
        for (const auto& name : names) json.value(name);
        json.endArray().endObject();
    }
    bool operator==(const SpeakerEvent&) const = default;
};

}  // namespace quillet
