/*
 * Fixed numbers of the Mirova model set: output rate and hop, frame and encoder limits,
 * synthesiser bucket sizes, the phoneme chunk size, default noise and speed, and the fade length
 * at clip edges.
 */
#pragma once

#include <array>

namespace vocalith {

struct MirovaConstants {
    static constexpr int maxFrames = 2048;
    static constexpr int sampleRate = 24000;
    static constexpr int hopLength = 256;
    static constexpr int encoderTokens = 512;
    // Frame counts for which a synthesiser model exists.
    static constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
    static constexpr int maxPhonemeChunkChars = 240;
    static constexpr float defaultNoiseScale = 0.667f;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr double edgeFadeMs = 5.0;
    // 5.0 ms * 24000 / 1000 = 120 samples.
    static constexpr int edgeFadeSamples = static_cast<int>(edgeFadeMs * sampleRate / 1000.0);
};

}  // namespace vocalith
