#pragma once

#include <array>
#include <cstdint>

#include "Vocalith/ASR/Shared/SpeechInputs.hpp"

namespace vocalith {

namespace SenseVoiceConfig {

inline constexpr int64_t featureDim = 560;
inline constexpr std::array<int64_t, 5> buckets{128, 256, 512, 1024, 1800};
// Positions the encoder puts in front of the audio frames in its output.
inline constexpr int64_t numQueryTokens = 4;
inline constexpr int64_t blankId = 0;
inline constexpr int32_t defaultLanguage = 0;
inline constexpr int32_t defaultTextNorm = 15;
inline constexpr int64_t sampleRate = 16000;
inline constexpr float waveformScale = 32768.0f;
inline constexpr int64_t maxFrames = 1800;

// The first bucket that holds the frames; the last one when none does.
constexpr int64_t pickBucket(int64_t frames) { return SpeechInputs::pickBucket(buckets, frames); }

}  // namespace SenseVoiceConfig

}  // namespace vocalith
