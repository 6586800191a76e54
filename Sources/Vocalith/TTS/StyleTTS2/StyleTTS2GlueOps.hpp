#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace vocalith {

// The arithmetic the synthesis chain does between its models.
class StyleTTS2GlueOps {
public:
    StyleTTS2GlueOps() = delete;

    // Logits [1, T, C] to one whole frame count per token, at least 1. Throws StyleTTS2Error
    // (invalidTensorShape) for another rank.
    static std::vector<int64_t> roundDurations(const platform::ml::MultiArray& logits);
    // N x totalFrames, row-major: row i is 1 over the frames token i covers.
    static std::pair<std::vector<float>, int64_t> buildAlignmentMatrix(const std::vector<int64_t>& durations);
    // features (channels x realN) times alignment (realN x totalFrames). Throws std::invalid_argument when
    // the element counts do not match.
    static std::vector<float> matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                            const std::vector<float>& alignment, int64_t totalFrames);
    static std::vector<float> transposeLast2D(const std::vector<float>& values, int64_t rows, int64_t cols);
    // Every channel one frame later, its first frame repeated and its last dropped.
    static std::vector<float> hifiganShift(const std::vector<float>& values, int64_t channels, int64_t frames);
    // (ref128, s128): the acoustic half weighted by alpha, the prosodic half by beta.
    static std::pair<std::vector<float>, std::vector<float>> blendStyle(const std::vector<float>& sPred256,
                                                                        const std::vector<float>& refS256, float alpha,
                                                                        float beta);
};

}  // namespace vocalith
