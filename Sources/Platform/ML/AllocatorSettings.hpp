#pragma once

namespace platform::ml {

// Makes the C allocator keep freed memory in the process for reuse: no allocation gets a mapping of its
// own, and freed heap tops are not handed back to the kernel. Every model call allocates the same large
// tensors again; left to glibc's defaults, each one over the mapping threshold (up to 32 MB) is mapped
// afresh and every page of it faulted in on each call, which here cost more than the models' own work.
// Process-wide, so it is a program's choice, made at start-up while it has one thread: peak memory stays
// what it was, but memory freed after the peak is kept for the process's later calls.
void retainFreedMemory();

}  // namespace platform::ml
