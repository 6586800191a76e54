#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml::detail {

// LibTorch's unpickler trusts the lengths, counts, keys and stack positions a pickle gives: a damaged one
// makes it allocate gigabytes, read past its stack or build tensors that read past their memory. This
// walks a pickle as LibTorch's unpickler runs it (its opcodes only, with marks kept apart from the values
// as it keeps them), and refuses whatever the walk cannot follow exactly rather than stop checking.
// `recordSize` gives the byte size of a storage record by its key (nothing when the archive has no such
// record). `allocation` grows by a generous estimate of what LibTorch allocates to build the pickle's
// values, storages included; past `allocationLimit` the pickle is refused. With `finiteFloats`, a float that
// is NaN or infinite is refused: model data holds none, and damage there makes a model that answers noise.
// Returns what is wrong, or nothing.
//
// A model's pickle pushes a value for every number it holds, tens of thousands in one list or dict, and
// memory first touched costs more than the walk: by default the walk folds runs of values it will not
// look at again into counts, and walks again keeping every value if it finds it needs one it folded.
// The other ways give the same answer, for tests that compare them: keeping every value from the start,
// or folding and reporting "needs a value it folded" where the default would walk again.
enum class PickleWalk : unsigned char { folding, keepingEveryValue, foldingOnly };
using RecordSize = std::function<std::optional<std::uint64_t>(const std::string& key)>;
std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize,
                                       std::uint64_t& allocation, std::uint64_t allocationLimit,
                                       bool finiteFloats, PickleWalk walk = PickleWalk::folding);

}  // namespace platform::ml::detail
