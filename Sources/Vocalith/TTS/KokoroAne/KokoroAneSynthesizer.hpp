#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneStage.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneSynthesisResult.hpp"

namespace vocalith {

// The seven-stage chain: one chunk of token ids in one voice through the stage models, in stage order.
// It loads nothing and keeps nothing; the models come from the caller's store.
class KokoroAneSynthesizer {
public:
    KokoroAneSynthesizer() = delete;

    // The loaded model of a stage; throws KokoroAneError::modelNotLoaded (or returns null) when it has none.
    using StageModels = std::function<std::shared_ptr<const platform::ml::Model>(KokoroAneStage)>;

    // Throws KokoroAneError, CancellationError, or the platform's error when an array cannot be made.
    static KokoroAneSynthesisResult synthesize(std::span<const int32_t> inputIds, std::span<const float> styleS,
                                               std::span<const float> styleTimbre, float speed, const StageModels& store,
                                               std::stop_token stop = {});

    // Frames per token from the duration model's output: rounded half away from zero into 1...2000.
    // Throws KokoroAneError (nonFiniteModelOutput, acousticFramesExceedCap).
    static std::vector<int32_t> predictedDurations(std::span<const float> durations);
};

}  // namespace vocalith
