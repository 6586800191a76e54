#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "QuilletEngine/Args.hpp"
#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// Starts a detached thread that hands each line of standard input, trimmed, to `handler`; the end of
// input is handed over as one last "stop". Returns at once.
void readControl(std::function<void(const std::string&)> handler);

// The line of `mix` and `encode`: the written AAC file.
struct MixResult {
    std::string path;
    std::int64_t durationMs = 0;
    std::int64_t bytes = 0;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("path", path).field("durationMs", durationMs).field("bytes", bytes).endObject();
    }
};

// The microphone and system tracks of a meeting, mixed into one AAC file ("--mic", "--system", "--out").
MixResult mix(const Args& args);
// One audio file re-encoded as 16 kHz mono AAC ("--input", "--out").
MixResult encode(const Args& args);

}  // namespace quillet
