#include "Platform/ML/AllocatorSettings.hpp"

#include <malloc.h>

#include <limits>

namespace platform::ml {

void retainFreedMemory() {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace platform::ml
