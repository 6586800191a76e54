#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

namespace vocalith {

using CtcVocabulary = std::unordered_map<int64_t, std::string>;

// Without tabs and Unicode space separators at either end; line breaks stay.
std::string trimHorizontalWhitespace(const std::string& text);

// Pieces of the known ids joined, word marks as blanks, trimmed.
std::string decodeCtcTokenIds(const std::vector<int64_t>& ids, const CtcVocabulary& vocabulary);

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId);
// `logProbs` is [1, T, V]; the first batch entry is read row by row, strides and element type honoured. Throws
// std::invalid_argument for another rank.
std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int64_t blankId);

// Prefix beam search, fused with `lm` (may be null) at word boundaries. Frames shorter than the first frame
// count their missing entries as impossible. Throws std::invalid_argument for a negative beam width or
// candidate count.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates);
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates);

}  // namespace vocalith
