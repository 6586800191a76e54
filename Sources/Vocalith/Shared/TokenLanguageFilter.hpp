#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Vocalith/Shared/Script.hpp"

namespace vocalith {

// The script test of token texts and the choice of the best top-K candidate written in a script.
namespace TokenLanguageFilter {

struct Candidate {
    int64_t tokenId = 0;
    float probability = 0;
    bool operator==(const Candidate&) const = default;
};

// True when every scalar of the UTF-8 text is allowed in the script (the empty text matches all);
// malformed UTF-8 matches none.
bool matches(std::string_view text, Script script);

// The vocabulary piece with every word-boundary mark removed.
std::string pieceText(std::string_view piece);

// The highest-logit candidate whose piece is empty or in the script, with its softmax share over the
// first n logits; none when no candidate fits.
std::optional<Candidate> filterTopK(std::span<const int64_t> topKIds, std::span<const float> topKLogits,
                                    const std::unordered_map<int64_t, std::string>& vocabulary,
                                    Script preferredScript);

}  // namespace TokenLanguageFilter

}  // namespace vocalith
