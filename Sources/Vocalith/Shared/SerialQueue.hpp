#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace vocalith {

// Runs jobs one at a time, in submission order, on one worker thread of its own.
//
// - async() queues a job; asyncAfter() queues it once the delay has passed.
// - sync() runs a job and waits for its result, rethrowing what it throws; called from a job of the
//   same queue it runs the job at once instead of deadlocking.
// - A job that throws from async() is logged and the queue carries on.
// - Destruction runs every job already queued (and those they queue), drops timers not yet due, and
//   joins the worker.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept;

    void async(std::function<void()> job);
    void asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> job);

    template <class F>
    std::invoke_result_t<F&> sync(F&& job) {
        if (isCurrent()) return job();
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        std::future<R> result = task->get_future();
        async([task] { (*task)(); });
        return result.get();
    }

    // True on the queue's own worker thread.
    bool isCurrent() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace vocalith
