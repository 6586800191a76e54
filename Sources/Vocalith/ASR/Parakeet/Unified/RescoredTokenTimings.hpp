#pragma once

#include <string>
#include <vector>

#include "Vocalith/ASR/Parakeet/TokenTiming.hpp"

namespace vocalith {

// Token timings that match a rescored text. Words the rescoring kept keep their recognised tokens; a run of
// words it replaced becomes one timing per new word (text " " + word, token id −1 since no single model
// token spelled it), sharing the time span and the mean confidence of the words it replaced.
std::vector<TokenTiming> timingsForRescoredText(const std::vector<TokenTiming>& recognised,
                                                const std::string& rescoredText);

}  // namespace vocalith
