/*
 * Rounds a buffer's start up and its end down to 2 MB boundaries and passes that span to madvise
 * with MADV_HUGEPAGE, ignoring the result.
 */
#include "Vocalith/Shared/MemoryAdvice.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vocalith {

void adviseHugePages(void* data, std::size_t bytes) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (!data || bytes < 4 * huge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vocalith
