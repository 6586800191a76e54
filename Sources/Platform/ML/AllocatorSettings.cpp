#include "Platform/ML/AllocatorSettings.hpp"

#include <malloc.h>

#include <limits>

namespace platform::ml {

void retainFreedMemory() {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    // A thread's arena frees a whole heap it no longer uses whatever the trim threshold, unless the heap
    // before it lacks this much room; a worker thread's model calls then faulted in a fresh heap each time.
    // Padding only reserves address space: pages are faulted in when first used.
    ::mallopt(M_TOP_PAD, 64 << 20);
}

}  // namespace platform::ml
