/*
 * A mutex-guarded job queue is fed by post() and drained by worker threads sleeping on one
 * condition variable. stop() sets the flag and wakes all workers, which leave only once the queue
 * is empty, then joins them.
 */
#include "Vocalith/Shared/ThreadPool.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

ThreadPool::ThreadPool(std::size_t threadCount) {
    // Zero is taken as one, so the pool always has a worker.
    threadCount = std::max<std::size_t>(threadCount, 1);
    workers_.reserve(threadCount);
    try {
        for (std::size_t i = 0; i < threadCount; ++i) workers_.emplace_back([this] { workerLoop(); });
    } catch (...) {
        // A thread that cannot start (the address space or memory is spent) fails the pool; the workers
        // already running must be joined, as destroying them running ends the process.
        stop();
        throw;
    }
}

ThreadPool::~ThreadPool() {
    stop();
}

void ThreadPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = new ThreadPool(std::max<std::size_t>(2, usableProcessors()));
    return *pool;
}

std::size_t ThreadPool::usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on; when it cannot be read, the
    // hardware count is used, at least 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // The predicate guards against spurious wakeups.
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            // The job runs outside the lock so other workers can take jobs meanwhile.
            job();
        } catch (const std::exception& e) {
            AppLogger("ThreadPool").error(std::string("Job failed: ") + e.what());
        } catch (...) {
            AppLogger("ThreadPool").error("Job failed with an unknown error");
        }
    }
}

}  // namespace vocalith
