#pragma once

#include <vector>

namespace vocalith {

// Mono 48000 Hz audio of one LuxTts request, with the frame and re-draw counts behind it.
struct LuxTtsSynthesisResult {
    std::vector<float> samples;
    int sampleRate = 48000;
    int promptFrames = 0;
    int generatedFrames = 0;
    int featuresLength = 0;
    int redraws = 0;
    int residualPauses = 0;
};

}  // namespace vocalith
