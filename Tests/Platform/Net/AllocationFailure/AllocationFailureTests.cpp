#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "Platform/Net/Session.hpp"

namespace {

// While set on a thread, that thread's allocations of this many bytes or more fail. The replacement below
// serves the whole program, the dynamically loaded network backend included.
thread_local std::size_t failFrom = 0;

void* allocate(std::size_t size) {
    if (failFrom != 0 && size >= failFrom) throw std::bad_alloc();
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the replaced deletion (the aligned forms keep the library's own pair).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

using namespace platform::net;

namespace {

struct Collector : TransferDelegate {
    int responses = 0;
    std::string body;
    Disposition didReceiveResponse(const Response&) override {
        ++responses;
        return Disposition::allow;
    }
    void didReceiveData(const char* bytes, std::size_t size) override { body.append(bytes, size); }
};

}  // namespace

// An allocation that fails inside the transport's callbacks must not unwind through the C library under
// them: the transfer ends with an error, and the thread's handle serves the next request.
TEST(SessionAllocationFailure, EndsTheTransferWithoutCrossingTheTransport) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Every answer carries a header too large for the failing allocations; one connection per request.
    std::thread server([listener] {
        const std::string answer = "HTTP/1.1 200 OK\r\nX-Large: " + std::string(64 * 1024, 'a') +
                                   "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) {
            std::string head;
            char buffer[4096];
            ssize_t n = 1;
            while (head.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                head.append(buffer, static_cast<std::size_t>(n));
            }
            if (n > 0) {
                for (std::size_t at = 0; at < answer.size();) {
                    const ssize_t written = ::write(fd, answer.data() + at, answer.size() - at);
                    if (written <= 0) break;
                    at += static_cast<std::size_t>(written);
                }
            }
            ::close(fd);
        }
    });
    struct Stop {
        int listener;
        std::thread& server;
        ~Stop() {
            ::shutdown(listener, SHUT_RDWR);
            server.join();
            ::close(listener);
        }
    } stop{listener, server};
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    Session session;
    {
        Collector collector;
        failFrom = 32 * 1024;
        TransferOutcome outcome;
        EXPECT_NO_THROW(outcome = session.stream(Request(url), collector));
        failFrom = 0;
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), UrlError::unknown);
        EXPECT_NE(std::string(outcome.error->detail()).find("memory"), std::string::npos) << outcome.error->detail();
        EXPECT_EQ(collector.responses, 0);
    }
    Collector collector;
    TransferOutcome outcome = session.stream(Request(url, 5), collector);
    EXPECT_FALSE(outcome.error) << outcome.error->what();
    EXPECT_EQ(collector.responses, 1);
    EXPECT_EQ(collector.body, "hello");
}
