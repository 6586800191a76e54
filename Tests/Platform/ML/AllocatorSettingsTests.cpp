#include <gtest/gtest.h>

#include <sys/resource.h>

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

TEST(AllocatorSettingsTest, AWorkerThreadReusesFreedMemoryInsteadOfFaultingItInAgain) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer has an allocator of its own";
#endif
    retainFreedMemory();
    long faults = 0;
    std::thread worker([&] {
        // The thread's first heap holds one block for the whole run; each call's block needs a second heap.
        void* kept = std::malloc(kBlock);
        ASSERT_NE(kept, nullptr);
        std::memset(kept, 1, kBlock);
        const auto call = [] {
            void* block = std::malloc(kBlock);
            ASSERT_NE(block, nullptr);
            std::memset(block, 1, kBlock);
            std::free(block);
        };
        call();
        const long before = threadMinorFaults();
        for (int i = 0; i < 5; ++i) call();
        faults = threadMinorFaults() - before;
        std::free(kept);
    });
    worker.join();
    // Faulted in afresh, five blocks would be more than 50,000 pages.
    EXPECT_LT(faults, 1000);
}

}  // namespace
}  // namespace platform::ml
