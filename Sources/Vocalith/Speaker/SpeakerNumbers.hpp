#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalith {

// The number of a speaker id: the whole text is an optional sign and one or more decimal digits that
// fit in 64 signed bits ("7", "+7" and "007" are 7); names, UUID texts and the empty text have none.
std::optional<int64_t> speakerIdNumber(std::string_view id);

// Sum of squares: an embedding's energy.
float embeddingEnergy(const std::vector<float>& embedding);

// An embedding carries a voice when its energy is above 0.01 (an L2 norm above 0.1). A non-finite energy
// counts as none: a NaN or infinity would poison every mean it joined.
bool hasVoiceEnergy(const std::vector<float>& embedding);

}  // namespace vocalith
