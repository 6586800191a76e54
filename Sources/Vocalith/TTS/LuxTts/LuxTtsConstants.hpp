/*
 * Holds the LuxTts engine's fixed numbers as compile-time constants on a class that cannot be
 * instantiated; the continuation helpers and the manager read them to size spans, prompts, pause
 * checks and crossfades.
 */
#pragma once

#include <array>
#include <cstdint>

namespace vocalith {

// The fixed numbers of the LuxTts engine: model shapes, feature settings and the values callers are
// recommended to pass.
class LuxTtsConstants {
  public:
    // Deleted, so the class only groups constants and no object of it can exist.
    LuxTtsConstants() = delete;

    static constexpr int melSampleRate = 24000;
    static constexpr int outputSampleRate = 48000;
    static constexpr int nFFT = 1024;
    static constexpr int hopLength = 256;
    static constexpr int nMels = 100;
    static constexpr float logMelFloor = 1e-7f;
    // ln(logMelFloor): what an empty vocoder frame holds.
    static constexpr float logMelFloorLog = -16.118095f;
    static constexpr float featScale = 0.1f;
    static constexpr int maxTokens = 256;
    static constexpr int maxFrames = 1024;
    static constexpr int featDim = 100;
    static constexpr int numSteps = 4;
    static constexpr double tShift = 0.5;
    static constexpr float guidanceScale = 3.0f;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr float targetRms = 0.1f;
    static constexpr double maxPromptSeconds = 5.0;
    // This is maxPromptSeconds at melSampleRate: 24000 × 5 = 120000 samples; the manager
    // conditions on no more prompt samples than this.
    static constexpr int maxPromptSamples = 120000;
    // The manager allows a single pass only if its estimated generated frames fit the last bucket.
    static constexpr std::array<int, 2> vocoderBuckets = {282, 555};
    static constexpr int hop48k = 512;
    static constexpr uint64_t defaultSeed = 42;
    static constexpr int continuationSpanTokens = 102;
    static constexpr int minimumSpanTokens = 8;
    static constexpr double maxPromptFramesPerToken = 12.0;
    static constexpr int spuriousPauseRetries = 3;
    static constexpr float pauseFloorDb = -45.0f;
    static constexpr double pauseMinimumSeconds = 0.08;
    static constexpr uint64_t continuationSeedStride = 64;
    static constexpr int continuationSpanFrameBudget = 468;
    static constexpr double continuationCrossfadeSeconds = 0.03;
};

}  // namespace vocalith
