#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vocalith {

// Joins the token streams of two overlapping windows. The longest run of tokens shared by the last
// `windowTokens` of `prefix` and the first `windowTokens` of `suffix` (latest in prefix, then earliest in
// suffix, among equally long runs) is where they meet: the result is prefix up to the end of that run, then
// suffix after it. Tokens of prefix after the run are the earlier window's guess at audio the later window
// heard whole, so they give way. A run shorter than `minMatch` is no evidence of overlap: the streams are
// concatenated.
std::vector<int64_t> mergeTokenStreamsAtRun(std::span<const int64_t> prefix, std::span<const int64_t> suffix,
                                            int64_t windowTokens, int64_t minMatch);

}  // namespace vocalith
