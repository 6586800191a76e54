#pragma once

#include <cstddef>
#include <functional>

namespace platform::ml::detail {

// LibTorch compiles a program's code by recursion that goes as deep as the code nests. The archive check
// bounds every kind of nesting, but a program at all of its bounds at once still took 45 MB of stack to
// load (61 definitions, each calling the next from inside 62 blocks, 60 calls and 340 operators), past a
// main thread's 8 MB; and nesting the check does not see must not end the process either. So every load
// and compile of TorchScript runs on a thread of its own with a stack of this size, reserved on first use
// and kept: it costs address space, and memory only for the pages a compile touches until it ends.
// Instrumented builds get twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kCompilerStackBytes = std::size_t{512} << 20;
#else
constexpr std::size_t kCompilerStackBytes = std::size_t{256} << 20;
#endif

// Runs `work` on such a thread and waits for it, rethrowing what it throws. Throws std::system_error
// when no such thread can be started.
void onCompilerStack(const std::function<void()>& work);

}  // namespace platform::ml::detail
