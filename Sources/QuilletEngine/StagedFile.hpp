#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "QuilletEngine/SignalCleanup.hpp"

namespace quillet {

// A file written under a unique temporary name beside its destination and renamed into place only
// when complete, so a reader never sees half a file and a failure never harms what was there before.
// The temporary name keeps the destination's extension, for writers that choose a format by it.
// Unless committed, the temporary file is removed when the value goes away, or when a signal ends the
// process (see SignalCleanup). Only a regular file is ever replaced (never a symbolic
// link, which the rename would replace instead of its target), and it keeps its mode and, where the
// process may set it, its owner.
class StagedFile {
  public:
    // Creates the temporary file (empty, open for writing). Throws std::system_error, with
    // `notRegularFile()` when the destination is a device, FIFO, socket or the like ("Is a symbolic
    // link" for a link) and EISDIR when it is a folder.
    // Whether a file already at the destination may be replaced.
    enum class Replace { existing, never };

    explicit StagedFile(std::filesystem::path destination, Replace replace = Replace::existing);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // Open descriptor on the temporary file, or -1 after closeDescriptor().
    int descriptor() const { return fd_; }

    // Writes every byte at the current position. Throws std::system_error.
    void writeAll(const void* data, std::size_t size);
    // For writers that open the temporary path themselves.
    void closeDescriptor();
    // Flushes, closes and renames the file into place. Throws std::system_error, with
    // `notRegularFile()` when the temporary name no longer holds the file written here, and EEXIST
    // when the destination may not be replaced and something is there.
    void commit();

    // The error of a destination that is neither a missing nor a regular file ("Not a regular file").
    static std::error_code notRegularFile();

  private:
    std::filesystem::path destination_;
    Replace replace_;
    std::filesystem::path temporary_;
    std::optional<SignalCleanup> cleanup_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace quillet
