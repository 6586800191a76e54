#pragma once

#include <cstdint>
#include <vector>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace vocalith {

// A loaded custom vocabulary with its thresholds.
struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    // Terms shorter than this many characters are not spotted.
    int64_t minTermLength = 3;
};

}  // namespace vocalith
