#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace vocalith {

// Numbers that tie samples, mel frames, encoder frames and seconds together.
namespace ASRConstants {

inline constexpr int64_t sampleRate = 16000;
inline constexpr int64_t maxModelSamples = 240000;
inline constexpr double maxDurationSeconds = 15.0;
inline constexpr int64_t melHopSize = 160;
inline constexpr int64_t encoderSubsampling = 8;
inline constexpr int64_t samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr int64_t encoderHiddenSize = 1024;
inline constexpr int64_t decoderHiddenSize = 640;
inline constexpr int64_t standardOverlapFrames = 25;
inline constexpr int64_t duplicateFrameTolerance = 25;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr double highWERThreshold = 0.15;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;
inline constexpr std::array<int64_t, 3> punctuationTokens{7883, 7956, 8020};
inline constexpr const char* sentencePieceWordBoundary = "\u2581";
const std::set<std::string>& sentenceFinalPunctuation();

// The text with every word-boundary mark turned into a space.
std::string replacingWordBoundaries(std::string_view text);
// ⌈samples / 1280⌉.
int64_t calculateEncoderFrames(int64_t samples);
// 0.3 s of samples at the rate, truncated.
int64_t minimumRequiredSamples(int64_t sampleRate);
// Ids whose piece, without one leading mark or space, is sentence-final punctuation.
std::unordered_set<int64_t> punctuationTokenIds(const std::unordered_map<int64_t, std::string>& vocabulary);

}  // namespace ASRConstants

}  // namespace vocalith
