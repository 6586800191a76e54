#pragma once

#include <cstddef>
#include <string_view>

namespace textnorm::fst::archives {

// One compiled grammar archive carried in the program image.
struct Archive {
    const char* storedName;
    const unsigned char* data;
    std::size_t size;
};

// The archive stored under a name such as "en_classify.fst", or nullptr.
const Archive* find(std::string_view storedName);

}  // namespace textnorm::fst::archives
