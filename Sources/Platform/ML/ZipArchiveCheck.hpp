#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::ml::detail {

// A TorchScript program is a ZIP archive, and LibTorch's reader trusts what it reads: damaged bytes can
// make it read freed memory. This reads the whole archive once, checking its records against each other
// and every entry (stored or deflated) against its own CRC-32, so that only a sound archive reaches it.
// Returns what is wrong, or nothing; throws ModelError (io) when the file cannot be read.
std::optional<std::string> zipArchiveFault(const std::filesystem::path& path);

}  // namespace platform::ml::detail
