#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vocalith {

// The scorer's model input: bytes as ids 1 to 256 (0 pads), cut to the model's fixed sizes.
struct ToviS1FormsInput {
    std::vector<int32_t> contextIds;  // 224
    std::vector<int32_t> optionIds;   // 32 × 96, option-major
    std::vector<int32_t> optionMask;  // 32
    bool contextWasTruncated = false;
    std::vector<int64_t> truncatedOptionIndices;

    // Throws ToviS1FormsError: emptyContext, then invalidOptionCount, then emptyOption.
    ToviS1FormsInput(const std::string& context, const std::vector<std::string>& options);
};

}  // namespace vocalith
