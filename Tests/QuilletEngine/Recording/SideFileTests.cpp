#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "QuilletEngine/SideFile.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

// A line longer than a pipe holds goes out in several writes, and a signal that interrupts one of them
// cuts it short: the line must still arrive whole, and once.
TEST(SideFile, ALineArrivesWholeThroughInterruptedShortWrites) {
    test::TempDir dir("sidefile");
    const auto path = dir / "speakers.jsonl";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto file = SideFile::open(path);
    ASSERT_TRUE(file);
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);

    struct sigaction interrupting {}, old{};
    interrupting.sa_handler = [](int) {};  // no SA_RESTART: a blocked write returns what it wrote
    ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &old), 0);

    const std::string line(static_cast<std::size_t>(capacity) * 8, 'x');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        file->appendLine(line);
        done = true;
    });
    std::string received;
    std::vector<char> buffer(static_cast<std::size_t>(capacity));
    int interrupts = 0;
    const auto drain = [&] {
        ssize_t n = 0;
        while ((n = ::read(reader, buffer.data(), buffer.size())) > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
    };
    while (!done) {
        int queued = 0;
        ::ioctl(reader, FIONREAD, &queued);
        if (queued < capacity) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The pipe is full, so the writer waits inside a write that has already moved some bytes.
        if (interrupts < 3) {
            ::pthread_kill(writer.native_handle(), SIGUSR1);
            ++interrupts;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        drain();
    }
    writer.join();
    drain();
    ::sigaction(SIGUSR1, &old, nullptr);
    file.reset();
    ::close(reader);

    EXPECT_GT(interrupts, 0);
    EXPECT_EQ(received.size(), line.size() + 1);
    EXPECT_EQ(received, line + "\n");
}

}  // namespace
}  // namespace quillet
