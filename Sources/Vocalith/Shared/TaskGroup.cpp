/*
 * Queued tasks and counters live in a State shared by the group and every pool job it posts,
 * guarded by one mutex and condition variable. add() queues a task and posts a job only while
 * posted plus running jobs stay under the bound; each job, and a thread in settle(), pulls tasks
 * through runOne() until the queue empties or the bound is reached. A stop clears whatever is
 * still queued.
 */
#include "Vocalith/Shared/TaskGroup.hpp"

#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {

struct TaskGroup::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void(std::stop_token)>> pending;
    std::size_t active = 0;     // tasks executing now
    std::size_t scheduled = 0;  // pool jobs posted but not started
    std::size_t maxConcurrent = 1;
    std::exception_ptr firstError;
    bool skipped = false;  // a task was left out because of cancellation
    std::stop_source stop;

    // Runs one pending task on the calling thread when the bound allows. Called and returns with the
    // lock held.
    bool runOne(std::unique_lock<std::mutex>& lock) {
        // Queued tasks are dropped and marked skipped instead of run, and waiters are woken to
        // find the queue empty.
        if (!pending.empty() && stop.stop_requested()) {
            pending.clear();
            skipped = true;
            changed.notify_all();
            return false;
        }
        if (pending.empty() || active >= maxConcurrent) return false;
        auto task = std::move(pending.front());
        pending.pop_front();
        ++active;
        // The lock is released while the task runs so others can add and run tasks meanwhile.
        lock.unlock();
        std::exception_ptr error;
        try {
            task(stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        task = nullptr;  // release captures before reporting completion
        // Stopping before relocking keeps the remaining queued tasks from starting.
        if (error) stop.request_stop();
        lock.lock();
        if (error && !firstError) firstError = error;
        --active;
        changed.notify_all();
        return true;
    }

    bool idle() const { return pending.empty() && active == 0; }
};

TaskGroup::TaskGroup(std::size_t maxConcurrent, std::stop_token parent, ThreadPool& pool)
    : state_(std::make_shared<State>()), pool_(pool), uncaughtAtConstruction_(std::uncaught_exceptions()) {
    // With maxConcurrent 2 and five tasks added at once, only the first two adds post a job; the
    // other three wait in the queue for those jobs or settle().
    state_->maxConcurrent = maxConcurrent == 0 ? pool.threadCount() : maxConcurrent;
    if (parent.stop_possible()) {
        std::weak_ptr<State> weak = state_;
        parentLink_.emplace(parent, [weak] {
            if (auto state = weak.lock()) state->stop.request_stop();
        });
    }
}

TaskGroup::~TaskGroup() {
    // More uncaught exceptions than at construction means destruction during unwinding.
    if (std::uncaught_exceptions() > uncaughtAtConstruction_) cancel();
    settle();
    parentLink_.reset();
}

void TaskGroup::add(std::function<void(std::stop_token)> task) {
    bool post = false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stop.stop_requested()) {
            state_->skipped = true;
            return;
        }
        state_->pending.push_back(std::move(task));
        if (state_->scheduled + state_->active < state_->maxConcurrent) {
            ++state_->scheduled;
            post = true;
        }
    }
    if (post) {
        // The job owns the state, so it may start after the group is gone and find nothing to do.
        pool_.post([state = state_] {
            std::unique_lock lock(state->mutex);
            --state->scheduled;
            while (state->runOne(lock)) {
            }
        });
    }
}

void TaskGroup::settle() {
    std::unique_lock lock(state_->mutex);
    while (!state_->idle()) {
        // The waiting thread runs a task itself when it can and sleeps only when the bound is full
        // or the queue is empty with tasks still running.
        if (!state_->runOne(lock) && !state_->idle()) state_->changed.wait(lock);
    }
}

void TaskGroup::wait() {
    settle();
    std::lock_guard lock(state_->mutex);
    // An error takes precedence over the cancellation report.
    if (state_->firstError) std::rethrow_exception(state_->firstError);
    if (state_->skipped) throw CancellationError();
}

void TaskGroup::cancel() noexcept { state_->stop.request_stop(); }

bool TaskGroup::isCancelled() const noexcept { return state_->stop.stop_requested(); }

std::stop_token TaskGroup::stopToken() const noexcept { return state_->stop.get_token(); }

std::size_t TaskGroup::maxConcurrent() const noexcept { return state_->maxConcurrent; }

}  // namespace vocalith
