#pragma once

#include <array>
#include <cstdint>

#include "Vocalith/ASR/Shared/SpeechInputs.hpp"

namespace vocalith {

namespace ParaformerConfig {

inline constexpr int64_t featureDim = 560;
inline constexpr int64_t encoderDim = 512;
inline constexpr std::array<int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
inline constexpr int64_t decoderEncFrames = 512;
inline constexpr int64_t decoderMaxTokens = 128;
inline constexpr int64_t blankId = 0;
inline constexpr int64_t sosId = 1;
inline constexpr int64_t eosId = 2;
inline constexpr float cifThreshold = 1.0f;
inline constexpr float cifTailThreshold = 0.45f;
inline constexpr int64_t sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;

// The first bucket that holds the frames; the last one when none does.
constexpr int64_t pickEncoderBucket(int64_t frames) { return SpeechInputs::pickBucket(encoderBuckets, frames); }

}  // namespace ParaformerConfig

}  // namespace vocalith
