#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::ml::detail {

// LibTorch's unpickler trusts the lengths and counts a pickle gives: one damaged length makes it
// allocate gigabytes before it notices the pickle ends, and a storage whose element count exceeds its
// record makes tensors that read past their memory. This walks a pickle as the protocol defines it,
// checking that every argument lies inside it, and checks each tensor storage a pickle names against
// the size of its record. `recordSize` gives the byte size of a storage record by its key (nothing
// when the archive has no such record). Returns what is wrong, or nothing.
using RecordSize = std::function<std::optional<std::uint64_t>(const std::string& key)>;
std::optional<std::string> pickleFault(std::string_view pickle, const RecordSize& recordSize);

}  // namespace platform::ml::detail
