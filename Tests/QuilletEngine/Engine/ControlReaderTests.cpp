/*
 * Checks readControl, which reads standard input in the background and hands each line to a
 * handler: stdin is swapped for a pipe, lines are written, the pipe is closed, and the test waits
 * for six calls before restoring stdin.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "QuilletEngine/Capture.hpp"

namespace quillet {
namespace {

// Lines reach the handler trimmed (empty ones too), and the end of input counts as one more "stop".
TEST(ControlReader, HandsOverTrimmedLinesThenStopAtEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);

    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> lines;
    readControl([&](const std::string& line) {
        std::lock_guard guard(mutex);
        lines.push_back(line);
        if (lines.size() == 6) done.notify_one();
    });
    // Surrounding spaces, tabs and "\r" go while case stays; the last line needs no newline, and
    // closing the pipe adds a final "stop".
    const std::string input = "  stop  \nlive\r\n\nStop\n\trestart-system";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(60), [&] { return lines.size() == 6; }));
        EXPECT_EQ(lines, (std::vector<std::string>{"stop", "live", "", "Stop", "restart-system", "stop"}));
    }
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
}

}  // namespace
}  // namespace quillet
