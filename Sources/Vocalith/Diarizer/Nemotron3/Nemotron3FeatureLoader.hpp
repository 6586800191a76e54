#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "Vocalith/Diarizer/Nemotron3/Nemotron3StreamingFrontend.hpp"

namespace vocalith {

// Cuts a whole recording's mel frames into the chunks the streaming front end would cut.
struct Nemotron3FeatureLoader {
    std::int64_t lcMel = 0;
    std::int64_t rcMel = 0;
    std::int64_t coreMel = 0;
    std::int64_t melFeatures = 0;
    std::int64_t capacityMel = 0;
    std::vector<float> featSeq;  // frame-major, melFeatures values a frame
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;  // where the next core starts

    Nemotron3FeatureLoader(const Nemotron3Config& config, std::vector<float> featSeq, std::int64_t featLength,
                           std::int64_t featSeqLength);

    // The next chunk, zero-filled to the chunk capacity; none once every frame has been in a core.
    std::optional<Nemotron3StreamingFrontend::Chunk> next();
};

}  // namespace vocalith
