#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Vocalith/Shared/ThreadPool.hpp"

namespace vocalith {

// Runs tasks in parallel on a thread pool, at most `maxConcurrent` at a time, and waits for them all.
//
// - The first task to throw cancels the group: its stop token is triggered and tasks that have not
//   started are not started. wait() rethrows that first error once everything has settled.
// - cancel(), or a stop of the parent token, does the same without an error; wait() then throws
//   CancellationError if any task was left out, so that partial results are never taken as whole.
// - A thread blocked in wait() runs pending tasks itself, so groups nested inside tasks of the same
//   pool cannot starve it.
// - The destructor waits for running tasks (cancelling them first when unwinding from an exception)
//   and never throws. wait() must not be called from one of the group's own tasks.
class TaskGroup {
public:
    // maxConcurrent of 0 means the pool's thread count.
    explicit TaskGroup(std::size_t maxConcurrent = 0, std::stop_token parent = {},
                       ThreadPool& pool = ThreadPool::shared());
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Adds a task, callable as task(std::stop_token) or task().
    template <class F>
    void run(F&& task) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
            add(std::function<void(std::stop_token)>(std::forward<F>(task)));
        } else {
            add([fn = std::forward<F>(task)](std::stop_token) mutable { fn(); });
        }
    }

    void wait();
    void cancel() noexcept;
    bool isCancelled() const noexcept;
    std::stop_token stopToken() const noexcept;
    std::size_t maxConcurrent() const noexcept;

private:
    struct State;

    void add(std::function<void(std::stop_token)> task);
    void settle();

    std::shared_ptr<State> state_;
    ThreadPool& pool_;
    std::optional<std::stop_callback<std::function<void()>>> parentLink_;
    int uncaughtAtConstruction_;
};

}  // namespace vocalith
