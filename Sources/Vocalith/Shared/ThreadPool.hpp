#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vocalith {

// A fixed set of worker threads that run posted jobs in the order they were posted. Most code should
// not post to it directly but run its parallel work through a TaskGroup.
class ThreadPool {
  public:
    // threadCount of 0 is taken as 1. Throws std::system_error when a thread cannot be started.
    explicit ThreadPool(std::size_t threadCount);
    // Runs the jobs still queued, then joins the workers.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // A job that throws is logged and dropped; the worker carries on.
    void post(std::function<void()> job);

    std::size_t threadCount() const noexcept { return workers_.size(); }

    // The process-wide pool, one worker per processor the process may run on (at least 2). Never
    // destroyed, so that jobs still running at exit do not hold up the process.
    static ThreadPool& shared();
    // The processors this process may run on: fewer than the machine's when it is pinned (taskset).
    static std::size_t usableProcessors();

  private:
    void workerLoop();
    // Lets the workers run the jobs still queued, then joins them.
    void stop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace vocalith
