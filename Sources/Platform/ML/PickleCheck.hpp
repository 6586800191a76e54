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
using RecordSize = std::function<std::optional<std::uint64_t>(const std::string& key)>;
std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize,
                                       std::uint64_t& allocation, std::uint64_t allocationLimit,
                                       bool finiteFloats);

}  // namespace platform::ml::detail
