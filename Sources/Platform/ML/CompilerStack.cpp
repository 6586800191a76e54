#include "Platform/ML/CompilerStack.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform::ml::detail {

namespace {

// What a load usually touches of its stack is under 100 KB; below this depth, what a deep one touched is
// given back to the system once it ends.
constexpr std::size_t kUsualStackBytes = std::size_t{1} << 20;

std::size_t pageBytes() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::generic_category(), "cannot make a stack to compile on");
}

struct Stack {
    char* base;  // its lowest page is a guard: past it the stack ends with a fault, not in another mapping
    std::size_t size;
};

// Stacks are reserved on first use and kept for the next load, so that a load does not need that much
// address space free again each time (a process under an address-space limit that fits its first load
// fits its later ones). One is reserved for each load that runs while the others are in use. None is
// smaller: a load that cannot have one fails, where one on a smaller stack could end the process.
class Stacks {
  public:
    Stack take() {
        {
            const std::lock_guard guard(lock_);
            if (!free_.empty()) {
                const Stack stack = free_.back();
                free_.pop_back();
                return stack;
            }
        }
        const std::size_t size = kCompilerStackBytes;
        void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) fail(errno);
        if (::mprotect(base, pageBytes(), PROT_NONE) != 0) {
            const int error = errno;
            ::munmap(base, size);
            fail(error);
        }
        return {static_cast<char*>(base), size};
    }

    // A stack grows down one page after another, so a load went past the usual depth exactly when the page
    // there is in memory; everything below it is dead once the load has ended.
    void give(const Stack& stack) {
        char* usual = stack.base + stack.size - kUsualStackBytes;
        unsigned char resident = 0;
        if (::mincore(usual, 1, &resident) == 0 && (resident & 1) != 0) {
            ::madvise(stack.base + pageBytes(), static_cast<std::size_t>(usual - stack.base), MADV_DONTNEED);
        }
        const std::lock_guard guard(lock_);
        free_.push_back(stack);
    }

  private:
    std::mutex lock_;
    std::vector<Stack> free_;
};

Stacks& stacks() {
    static auto* shared = new Stacks;  // kept to the end, as the stacks are
    return *shared;
}

struct Switch {
    const std::function<void()>* work;
    std::exception_ptr failure;
    ucontext_t caller;
    ucontext_t callee;
    const void* callerBottom = nullptr;  // the caller's stack, for AddressSanitizer
    std::size_t callerSize = 0;
};

// makecontext passes int arguments only: the Switch's address comes in two halves.
void runOnStack(unsigned high, unsigned low) {
    auto& run = *reinterpret_cast<Switch*>(static_cast<std::uintptr_t>(high) << 32 | low);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, &run.callerBottom, &run.callerSize);
#endif
    try {
        (*run.work)();
    } catch (...) {
        run.failure = std::current_exception();
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, run.callerBottom, run.callerSize);
#endif
    // Returning resumes the caller (uc_link).
}

// Runs `run` on `stack` and comes back; 0, or the error that kept it from switching. Apart, as getcontext
// and swapcontext return twice as far as the compiler knows, and nothing of the caller's may live across
// them in a register.
[[gnu::noinline]] int runSwitched(Switch& run, const Stack& stack) {
    if (::getcontext(&run.callee) != 0) return errno;
    run.callee.uc_stack.ss_sp = stack.base + pageBytes();
    run.callee.uc_stack.ss_size = stack.size - pageBytes();
    run.callee.uc_link = &run.caller;
    const auto address = reinterpret_cast<std::uintptr_t>(&run);
    ::makecontext(&run.callee, reinterpret_cast<void (*)()>(&runOnStack), 2,
                  static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xFFFFFFFFu));
#if defined(__SANITIZE_ADDRESS__)
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, run.callee.uc_stack.ss_sp, run.callee.uc_stack.ss_size);
#endif
    const int switched = ::swapcontext(&run.caller, &run.callee);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
    return switched == 0 ? 0 : errno;
}

}  // namespace

void onCompilerStack(const std::function<void()>& work) {
    const Stack stack = stacks().take();
    Switch run{&work, nullptr, {}, {}};
    const int error = runSwitched(run, stack);
    stacks().give(stack);
    if (error != 0) fail(error);
    if (run.failure) std::rethrow_exception(run.failure);
}

}  // namespace platform::ml::detail
