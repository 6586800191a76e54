#pragma once

#include <optional>

#include "Vocalith/Diarizer/Nemotron3/Nemotron3Models.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"

namespace quillet {

// The loaded models of one command's diarization: the offline diarizer's, and the speaker-turn model
// when its files are on disk.
struct Diarization {
    vocalith::OfflineDiarizerModels models;
    std::optional<vocalith::Nemotron3Models> turnModel;
};

}  // namespace quillet
