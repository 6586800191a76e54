#pragma once

#include <cstdint>
#include <vector>

namespace vocalith {

// The model's two outputs checked, and a softmax over the live options.
struct ToviS1FormsOutput {
    int64_t selectedIndex = 0;
    std::vector<float> logits;
    std::vector<float> probabilities;
    std::vector<float> rawProbabilities;

    // Both lists hold the model's 32 values; `optionCount` rows are live. Throws ToviS1FormsError::invalidOutput.
    ToviS1FormsOutput(const std::vector<float>& allLogits, const std::vector<float>& allRawProbabilities,
                      int64_t optionCount);
};

}  // namespace vocalith
