#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// One word whose pronunciation the text prescribes.
struct TtsPhoneticOverride {
    int64_t wordIndex = 0;
    std::vector<std::string> tokens;
    std::vector<std::string> scalarTokens;
    std::string raw;
    std::string word;
    bool operator==(const TtsPhoneticOverride&) const = default;
};

}  // namespace vocalith
