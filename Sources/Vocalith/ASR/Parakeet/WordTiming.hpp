#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

namespace vocalith {

struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;
};

// Groups token timings into words: a token whose text begins with "▁" or a space opens a word; blank,
// pad and empty tokens are skipped without moving a word's end.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& timings);

void to_json(nlohmann::json& json, const WordTiming& timing);
void from_json(const nlohmann::json& json, WordTiming& timing);

}  // namespace vocalith
