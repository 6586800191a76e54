#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneStageTimings.hpp"

namespace vocalith {

// What one chain run returns, and what the manager hands back after joining its chunks. Chains leave
// `normalizedText` and `phonemes` empty; the manager fills them with those of the whole input.
struct KokoroAneSynthesisResult {
    std::vector<float> samples;
    int sampleRate = KokoroAneConstants::sampleRate;
    int64_t encoderTokens = 0;
    int64_t acousticFrames = 0;
    std::vector<int32_t> inputIds;
    // Acoustic frames per token id.
    std::vector<int32_t> predictedDurations;
    std::optional<std::string> normalizedText;
    std::string phonemes;
    KokoroAneStageTimings timings;
    bool usedFastVocoder = false;

    double durationSeconds() const;

    // The chunks' results in order: audio appended with no gap, counts, arrays and timings summed or
    // appended; fast vocoder only when every chunk used it. Text fields are left for the caller.
    static KokoroAneSynthesisResult concatenating(const std::vector<KokoroAneSynthesisResult>& results);
};

}  // namespace vocalith
