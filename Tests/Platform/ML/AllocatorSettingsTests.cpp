#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/ML/AllocatorSettings.hpp"

namespace platform::ml {
namespace {

constexpr std::size_t kBlock = 40 << 20;  // two do not fit one heap of a thread's arena

long threadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void touchedBlock(void*& block) {
    block = std::malloc(kBlock);
    if (!block) std::abort();
    std::memset(block, 1, kBlock);
}

// Minor faults of five 40 MB model-call-like allocations on a worker thread that holds another 40 MB.
long workerCallFaults() {
    long faults = 0;
    std::thread worker([&] {
        void* kept = nullptr;
        touchedBlock(kept);  // the thread's first heap, held for the whole run
        const auto call = [] {
            void* block = nullptr;
            touchedBlock(block);  // needs a second heap
            std::free(block);
        };
        call();
        const long before = threadMinorFaults();
        for (int i = 0; i < 5; ++i) call();
        faults = threadMinorFaults() - before;
        std::free(kept);
    });
    worker.join();
    return faults;
}

TEST(AllocatorSettingsTest, AWorkerThreadReusesFreedMemoryInsteadOfFaultingItInAgain) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
    // In a process of its own: the settings are process-wide. Faulted in afresh, the five blocks would be
    // more than 50,000 pages.
    EXPECT_EXIT(
        {
            retainFreedMemory();
            const long faults = workerCallFaults();
            std::fprintf(stderr, "faults %ld\n", faults);
            std::exit(faults < 1000 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::ml
