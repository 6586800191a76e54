#pragma once

#include <fcntl.h>

#include <filesystem>

namespace platform::system {

// A new, empty file in `folder`, open for reading and writing, that never has a name: nothing is left
// of it however the process ends, and it cannot be linked in later. -1 with errno set when it cannot be
// made, which includes a file system that makes no unnamed files; the caller then makes a named file
// and removes the name at once.
inline int openUnnamedFile(const std::filesystem::path& folder) {
    return ::open(folder.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
}

}  // namespace platform::system
