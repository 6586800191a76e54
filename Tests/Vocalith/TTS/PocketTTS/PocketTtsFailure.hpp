#pragma once

// The text a piece of work fails with, for tests that check exact messages.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"

namespace quillet::test {

// The description of the `Error` thrown, or "no error".
template <class Error>
std::string failureText(const std::function<void()>& work) {
    try {
        work();
    } catch (const Error& error) {
        return error.description();
    }
    return "no error";
}

// The message of the processingFailed error thrown, or "no error".
inline std::string processingFailure(const std::function<void()>& work) {
    try {
        work();
    } catch (const vocalith::PocketTTSError& error) {
        EXPECT_EQ(error.kind(), vocalith::PocketTTSError::Kind::processingFailed);
        return error.message();
    }
    return "no error";
}

}  // namespace quillet::test
