#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::ml::detail {

// A TorchScript program is a ZIP archive, and LibTorch's reader trusts what it reads: damaged bytes can
// make it read freed memory, or allocate gigabytes for a length that a pickle only claims. This reads
// the whole archive once, checking its records against each other and every entry (stored or deflated)
// against its own CRC-32. Every entry LibTorch may open is then checked as LibTorch finds it, by name
// without regard to case (two names that differ only so are refused): every pickle's lengths, stack and
// storages (PickleCheck), every source file as LibTorch's compiler reads it (SourceCheck), the version
// record (a version, nothing longer), and, estimated from all of them, what the load would allocate,
// which may not pass the archive's own size by more than a fixed allowance; nor may all the entries
// together once inflated. Only a sound archive reaches LibTorch.
// Returns what is wrong, or nothing; throws ModelError (io) when the file cannot be read.
std::optional<std::string> zipArchiveFault(const std::filesystem::path& path);

}  // namespace platform::ml::detail
