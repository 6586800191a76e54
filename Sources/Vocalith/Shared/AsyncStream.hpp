#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "Vocalith/Shared/CancellationError.hpp"

namespace vocalith {

// A single-consumer stream of values. Its buffer is unbounded, so producers never wait, unless the stream
// is made with a capacity: then a producer waits while that many values are queued. The stream ends
// when a producer finishes it, normally or with an error, or when every producer handle is gone
// (which counts as a normal end, so a consumer never waits for a producer that no longer exists).
//
//   auto [stream, continuation] = AsyncStream<int>::makeStream();
//   producer:  continuation.yield(1); continuation.finish();   // or finish(std::current_exception())
//   consumer:  for (int value : stream) { ... }                // rethrows the producer's error at the end
//   bounded:   AsyncStream<int>::makeStream(8), then continuation.yield(1, stopToken)
template <class T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::condition_variable_any space;  // a value left a full buffer, or the stream ended
        std::deque<T> buffer;
        std::size_t capacity = 0;  // 0: unbounded
        bool finished = false;    // no more values will come
        bool terminated = false;  // the end was reported to onTermination
        std::exception_ptr error; // delivered once, after the buffered values
        std::function<void()> onTermination;

        // Marks the stream as over and runs the termination handler once, outside the lock.
        void terminate(std::unique_lock<std::mutex>& lock) {
            finished = true;
            ready.notify_all();
            space.notify_all();
            if (terminated) return;
            terminated = true;
            auto handler = std::move(onTermination);
            onTermination = nullptr;
            lock.unlock();
            if (handler) handler();
            lock.lock();
        }
    };

    // Shared by every copy of one continuation; its end finishes the stream.
    struct Producer {
        explicit Producer(std::shared_ptr<State> s) : state(std::move(s)) {}
        Producer(const Producer&) = delete;
        Producer& operator=(const Producer&) = delete;
        std::shared_ptr<State> state;
        ~Producer() {
            std::unique_lock lock(state->mutex);
            state->terminate(lock);
        }
    };

public:
    // The producing side. Copies share one stream; all of them may be used from any thread.
    class Continuation {
    public:
        // Appends a value; returns false (dropping it) once the stream has ended or its consumer is gone.
        // On a bounded stream it first waits for room; `token` stopped while it waits also returns false.
        bool yield(T value, std::stop_token token = {}) const {
            State& state = *producer_->state;
            std::unique_lock lock(state.mutex);
            if (state.capacity > 0) {
                state.space.wait(lock, token, [&] { return state.finished || state.buffer.size() < state.capacity; });
            }
            if (state.finished || (state.capacity > 0 && state.buffer.size() >= state.capacity)) return false;
            state.buffer.push_back(std::move(value));
            state.ready.notify_one();
            return true;
        }
        // Ends the stream after the values already yielded. Later calls do nothing.
        void finish() const { finish(nullptr); }
        // Ends the stream; the consumer receives the error after the buffered values.
        void finish(std::exception_ptr error) const {
            State& state = *producer_->state;
            std::unique_lock lock(state.mutex);
            if (state.finished) return;
            state.error = std::move(error);
            state.terminate(lock);
        }
        // Called once when the stream ends: finished by a producer, or dropped by its consumer. Runs at
        // once when the stream has already ended.
        void setOnTermination(std::function<void()> handler) const {
            State& state = *producer_->state;
            std::unique_lock lock(state.mutex);
            if (!state.terminated) {
                state.onTermination = std::move(handler);
                return;
            }
            lock.unlock();
            if (handler) handler();
        }
        bool isFinished() const {
            std::lock_guard lock(producer_->state->mutex);
            return producer_->state->finished;
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<Producer> producer) : producer_(std::move(producer)) {}
        std::shared_ptr<Producer> producer_;
    };

    // `capacity` 0 is unbounded.
    static std::pair<AsyncStream, Continuation> makeStream(std::size_t capacity = 0) {
        auto state = std::make_shared<State>();
        state->capacity = capacity;
        auto producer = std::make_shared<Producer>(state);
        return {AsyncStream(state), Continuation(producer)};
    }

    AsyncStream(AsyncStream&& other) noexcept : state_(std::move(other.state_)) {}
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    // Dropping the consumer ends the stream: later values are refused.
    ~AsyncStream() { release(); }

    // Blocks until a value arrives or the stream ends; std::nullopt at the end. A stream finished with
    // an error throws it once, after its buffered values.
    std::optional<T> next() { return next(std::stop_token{}); }
    // As next(), but throws CancellationError when `token` is stopped while waiting.
    std::optional<T> next(std::stop_token token) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, token, [this] { return !state_->buffer.empty() || state_->finished; });
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            if (state_->capacity > 0) state_->space.notify_all();
            return value;
        }
        if (!state_->finished) throw CancellationError();
        if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
        return std::nullopt;
    }

    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;

        T& operator*() { return *current_; }
        T* operator->() { return &*current_; }
        Iterator& operator++() {
            current_ = stream_->next();
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

    private:
        friend class AsyncStream;
        explicit Iterator(AsyncStream* stream) : stream_(stream), current_(stream->next()) {}
        AsyncStream* stream_;
        std::optional<T> current_;
    };

    Iterator begin() { return Iterator(this); }
    std::default_sentinel_t end() { return {}; }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->buffer.clear();
        state_->terminate(lock);
        lock.unlock();
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace vocalith
