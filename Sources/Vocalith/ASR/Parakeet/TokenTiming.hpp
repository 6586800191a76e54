#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vocalith {

// One recognised token with its time span in seconds from the start of the audio.
struct TokenTiming {
    std::string token;
    int64_t tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

void to_json(nlohmann::json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);

}  // namespace vocalith
