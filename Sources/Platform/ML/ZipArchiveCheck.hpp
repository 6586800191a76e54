#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::ml::detail {

// A TorchScript program is a ZIP archive, and LibTorch's reader trusts what it reads: damaged bytes can
// make it read freed memory, or allocate gigabytes for a length that a pickle only claims. This reads
// the whole archive once, checking its records against each other, every entry (stored or deflated)
// against its own CRC-32, and every pickle's lengths and storages (PickleCheck), so that only a sound
// archive reaches it.
// Returns what is wrong, or nothing; throws ModelError (io) when the file cannot be read.
std::optional<std::string> zipArchiveFault(const std::filesystem::path& path);

}  // namespace platform::ml::detail
