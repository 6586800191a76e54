#pragma once

#include <cstddef>
#include <functional>

namespace platform::ml::detail {

// LibTorch compiles a program's code by recursion that goes as deep as the code nests. The archive check
// bounds every kind of nesting, but a program at all of its bounds at once still took 80 MB of stack to
// load (61 definitions, each calling the next from inside 62 loops, 60 calls and 226 conditional
// expressions; some 100 to 220 MB instrumented), past a main thread's 8 MB; and nesting the check does
// not see must not end the process either. So every load and compile of TorchScript runs on a stack of
// this size, reserved on first use and kept: it costs address space, and memory only for the pages a
// compile touches (those past the usual depth go back once it ends). Instrumented builds get twice as
// much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kCompilerStackBytes = std::size_t{512} << 20;
#else
constexpr std::size_t kCompilerStackBytes = std::size_t{256} << 20;
#endif

// Runs `work` on such a stack and returns once it has, rethrowing what it throws. It stays on the calling
// thread, which only switches stacks: a thread of its own would cost milliseconds to start once LibTorch
// is loaded and would allocate from another heap arena (10 MB more at the engine's peak), and the
// caller's thread-local state (LibTorch's modes, the allocator's arena) holds for `work` as it would
// without the switch. Calls from several threads at once each get a stack. Throws std::system_error when
// no stack can be had.
void onCompilerStack(const std::function<void()>& work);

}  // namespace platform::ml::detail
