#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QuilletEngine/JsonWriter.hpp"

namespace quillet {

// The echo command's result line: the written file, the median lag (absent when none was measured),
// the median reduction and the command's wall-clock time.
struct EchoResult {
    std::string path;
    std::optional<double> lagMs;
    double reductionDb = 0.0;
    std::int64_t processingMs = 0;

    void writeJson(JsonWriter& json) const {
        json.beginObject().field("path", path);
        if (lagMs) json.field("lagMs", *lagMs);
        json.field("reductionDb", reductionDb).field("processingMs", processingMs).endObject();
    }
};

}  // namespace quillet
