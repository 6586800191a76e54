#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

namespace vocalith {

// What the sliding-window recogniser publishes after each window: that window's text only.
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // seconds from the start of the stream
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    std::vector<std::string> tokens() const {
        std::vector<std::string> pieces;
        pieces.reserve(tokenTimings.size());
        for (const TokenTiming& timing : tokenTimings) pieces.push_back(timing.token);
        return pieces;
    }
};

}  // namespace vocalith
