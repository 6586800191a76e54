#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

// One custom-vocabulary entry.
struct CustomVocabularyTerm {
    // The term in the form the transcript is to show.
    std::string text;
    std::optional<std::vector<int64_t>> tokenIds;
    // The term's ids in the auxiliary CTC model's vocabulary; preferred to `tokenIds`.
    std::optional<std::vector<int64_t>> ctcTokenIds;

    bool operator==(const CustomVocabularyTerm&) const = default;
};

}  // namespace vocalith
