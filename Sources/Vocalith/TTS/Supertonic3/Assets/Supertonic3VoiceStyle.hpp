#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocalith {

// A loaded voice style: the text-encoder and duration-predictor style tensors, flattened.
struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<int64_t> dpDims;

    // Throws Supertonic3Error: voiceStyleLoadFailed for an unreadable or malformed file,
    // voiceStyleShapeMismatch when a component's dims are not the ones the models take.
    static Supertonic3VoiceStyle load(const std::filesystem::path& file);
};

}  // namespace vocalith
