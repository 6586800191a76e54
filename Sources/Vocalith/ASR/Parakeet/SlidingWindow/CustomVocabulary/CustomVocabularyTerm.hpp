#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Vocalith/Shared/StringUtils.hpp"

namespace vocalith {

// One custom-vocabulary entry.
struct CustomVocabularyTerm {
    // The term in the form the transcript is to show.
    std::string text;
    std::optional<float> weight;
    // Other written forms that stand for the term; absent rather than empty.
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int64_t>> tokenIds;
    // The term's ids in the auxiliary CTC model's vocabulary; preferred to `tokenIds`.
    std::optional<std::vector<int64_t>> ctcTokenIds;
    // Clamped into [0, 1]; NaN reads as 0.
    std::optional<float> minSimilarity;
    // Derived from `text`; never stored in JSON.
    std::string textLowercased;

    CustomVocabularyTerm() = default;
    CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                         std::optional<std::vector<std::string>> aliases = std::nullopt,
                         std::optional<std::vector<int64_t>> tokenIds = std::nullopt,
                         std::optional<std::vector<int64_t>> ctcTokenIds = std::nullopt,
                         std::optional<float> minSimilarity = std::nullopt)
        : text(std::move(text)),
          weight(weight),
          aliases(std::move(aliases)),
          tokenIds(std::move(tokenIds)),
          ctcTokenIds(std::move(ctcTokenIds)),
          minSimilarity(clampedSimilarity(minSimilarity)),
          textLowercased(StringUtils::lowercased(this->text)) {}

    static std::optional<float> clampedSimilarity(std::optional<float> value) {
        if (!value) return std::nullopt;
        if (std::isnan(*value) || *value < 0.0f) return 0.0f;
        if (*value > 1.0f) return 1.0f;
        return value;
    }

    // Throws nlohmann::json's errors for a missing "text" or a value of the wrong type.
    static CustomVocabularyTerm fromJson(const nlohmann::json& object);
    // "text" first, then the present optional fields in declaration order.
    nlohmann::ordered_json toJson() const;

    bool operator==(const CustomVocabularyTerm&) const = default;
};

}  // namespace vocalith
