#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vocalith::test {

// Runs `body` on its own thread and fails the whole test program if it has not returned in time, so a
// deadlock shows up as a failure instead of a hung test.
inline void finishesWithin(std::chrono::milliseconds limit, std::function<void()> body) {
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> result = done->get_future();
    std::thread([done, body = std::move(body)] {
        try {
            body();
            done->set_value(nullptr);
        } catch (...) {
            done->set_value(std::current_exception());
        }
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: body did not finish within %lld ms\n", static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    if (auto error = result.get()) std::rethrow_exception(error);
}

}  // namespace vocalith::test
