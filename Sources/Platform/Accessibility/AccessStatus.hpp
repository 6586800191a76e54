#pragma once

#include <optional>
#include <utility>

namespace platform::accessibility {

// How a request to another application's interface element went.
enum class AccessStatus {
    success = 0,
    failure = 1,
    cannotComplete = 2,  // the application did not answer in time
    invalidElement = 3,  // the element (or its application) is gone
    unsupported = 4,     // the element has no such attribute
    noValue = 5,
};

template <typename T>
struct AccessResult {
    AccessStatus status = AccessStatus::failure;
    std::optional<T> value;

    static AccessResult ok(T v) { return {AccessStatus::success, std::move(v)}; }
    static AccessResult error(AccessStatus s) { return {s, std::nullopt}; }
};

}  // namespace platform::accessibility
