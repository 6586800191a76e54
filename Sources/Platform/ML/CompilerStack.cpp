#include "Platform/ML/CompilerStack.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform::ml::detail {

namespace {

// Stacks are reserved on first use and kept for the next load, so that a load does not need that much
// address space free again each time (a process under an address-space limit that fits its first load
// fits its later ones). One is reserved for each load that runs while the others are busy.
class Stacks {
  public:
    void* take() {
        {
            const std::lock_guard guard(lock_);
            if (!free_.empty()) {
                void* stack = free_.back();
                free_.pop_back();
                return stack;
            }
        }
        void* stack = ::mmap(nullptr, kCompilerStackBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) fail(errno);
        // Its lowest page is a guard: past it the stack ends with a fault, not in another mapping.
        if (::mprotect(stack, guardBytes(), PROT_NONE) != 0) {
            const int error = errno;
            ::munmap(stack, kCompilerStackBytes);
            fail(error);
        }
        return stack;
    }

    // The pages a load touched go back to the system; the reservation stays.
    void give(void* stack) {
        ::madvise(static_cast<char*>(stack) + guardBytes(), kCompilerStackBytes - guardBytes(),
                  MADV_DONTNEED);
        const std::lock_guard guard(lock_);
        free_.push_back(stack);
    }

    static std::size_t guardBytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

    [[noreturn]] static void fail(int error) {
        throw std::system_error(error, std::generic_category(), "cannot start a thread to compile on");
    }

  private:
    std::mutex lock_;
    std::vector<void*> free_;
};

Stacks& stacks() {
    static Stacks* shared = new Stacks;  // kept to the end, as the threads' memory is
    return *shared;
}

struct Job {
    const std::function<void()>* work;
    std::exception_ptr failure;
};

void* runJob(void* context) {
    auto& job = *static_cast<Job*>(context);
    try {
        (*job.work)();
    } catch (...) {
        job.failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void onCompilerStack(const std::function<void()>& work) {
    void* stack = stacks().take();
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0) {
        stacks().give(stack);
        Stacks::fail(error);
    }
    Job job{&work, nullptr};
    pthread_t thread;
    error = pthread_attr_setstack(&attributes, static_cast<char*>(stack) + Stacks::guardBytes(),
                                  kCompilerStackBytes - Stacks::guardBytes());
    if (error == 0) error = pthread_create(&thread, &attributes, &runJob, &job);
    pthread_attr_destroy(&attributes);
    if (error == 0) pthread_join(thread, nullptr);
    stacks().give(stack);
    if (error != 0) Stacks::fail(error);
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace platform::ml::detail
