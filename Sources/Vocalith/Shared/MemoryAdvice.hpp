#pragma once

#include <cstddef>

namespace vocalith {

// Asks for transparent huge pages over the 2 MB-aligned interior of a large buffer that is about to be
// written front to back (an hour of samples or features); with small pages most of that time goes to
// page faults. Does nothing for buffers under 8 MB or where the system declines.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace vocalith
