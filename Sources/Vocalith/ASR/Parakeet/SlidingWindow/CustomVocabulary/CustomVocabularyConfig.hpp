#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace vocalith {

// The JSON form of the vocabulary file as written: thresholds the file leaves out stay absent here and
// take their defaults only in the loaded vocabulary.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int64_t> minTermLength;

    // Throws nlohmann::json's errors for a missing "terms", a malformed term or a value of the wrong type;
    // every term is decoded before the call returns, so a malformed file fails as a whole.
    static CustomVocabularyConfig fromJson(const nlohmann::json& object);
    // Keys in the order above; absent thresholds are left out.
    nlohmann::ordered_json toJson() const;
};

}  // namespace vocalith
