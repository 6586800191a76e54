/*
 * Creates a uniquely named folder under the system temporary folder with mkdtemp and deletes it
 * recursively in the destructor, ignoring errors there.
 */
#include "Vocalith/Shared/ScratchFolder.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace vocalith {

ScratchFolder::ScratchFolder(const std::string& prefix) {
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must end with them
    // and live in a writable buffer.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        throw fs::filesystem_error("cannot create a temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace vocalith
