/*
 * Implements the queue as a worker thread plus a State shared by the queue and the worker, guarded
 * by one mutex and condition variable. async appends to the ready deque, and asyncAfter files the
 * job in a deadline-ordered multimap. The worker loop moves due timers into the deque, runs jobs
 * outside the lock, and sleeps until the next deadline or a notification. The destructor sets
 * stopping, drops timers, wakes the worker, and joins it, or detaches when it runs on the worker
 * itself.
 */
#include "Vocalith/Shared/SerialQueue.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

struct SerialQueue::State {
    explicit State(std::string label) : label(std::move(label)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    // Equal deadlines keep their submission order.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
    bool stopping = false;
    std::thread::id workerId;

    void moveDueTimers(std::chrono::steady_clock::time_point now) {
        // Due timers are appended after the jobs already ready, in deadline order.
        while (!timers.empty() && timers.begin()->first <= now) {
            ready.push_back(std::move(timers.begin()->second));
            timers.erase(timers.begin());
        }
    }

    void run(std::function<void()>& job) {
        try {
            job();
        } catch (const std::exception& e) {
            AppLogger("SerialQueue").error("Job on " + label + " failed: " + e.what());
        } catch (...) {
            AppLogger("SerialQueue").error("Job on " + label + " failed with an unknown error");
        }
    }

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            moveDueTimers(std::chrono::steady_clock::now());
            if (!ready.empty()) {
                auto job = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                run(job);
                job = nullptr;  // captures are released off the lock
                lock.lock();
                continue;
            }
            // stopping is checked only once ready is empty, so jobs queued before destruction
            // still run.
            if (stopping) return;
            if (timers.empty()) {
                wake.wait(lock);
            } else {
                // A copy: the destructor may drop the timers while this thread sleeps.
                const auto deadline = timers.begin()->first;
                wake.wait_until(lock, deadline);
            }
        }
    }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {
    // The lock is held while the thread starts, so an early job calling isCurrent, which takes the
    // same lock, waits until workerId is set.
    std::lock_guard lock(state_->mutex);
    worker_ = std::thread([state = state_] { state->loop(); });
    state_->workerId = worker_.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->timers.clear();
    }
    state_->wake.notify_all();
    // Destroyed from one of its own jobs, the queue cannot wait for itself; the worker, which owns the
    // shared state, drains and ends alone.
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

const std::string& SerialQueue::label() const noexcept { return state_->label; }

void SerialQueue::async(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        // async does not check stopping, so jobs queued by other jobs while the queue drains in
        // its destructor still run.
        state_->ready.push_back(std::move(job));
    }
    state_->wake.notify_all();
}

void SerialQueue::asyncAfter(std::chrono::steady_clock::duration delay, std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->timers.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    state_->wake.notify_all();
}

bool SerialQueue::isCurrent() const noexcept {
    std::lock_guard lock(state_->mutex);
    return std::this_thread::get_id() == state_->workerId;
}

}  // namespace vocalith
