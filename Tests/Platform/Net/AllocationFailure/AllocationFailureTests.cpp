#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Platform/Net/Session.hpp"
#include "Support/Hub/RawServer.hpp"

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
using quillet::test::RawServer;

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
    // Every answer carries a header too large for the failing allocations; one connection per request.
    RawServer server([](int connection) {
        if (RawServer::readHead(connection)) {
            RawServer::send(connection, "HTTP/1.1 200 OK\r\nX-Large: " + std::string(64 * 1024, 'a') +
                                            "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        }
    });
    const std::string url = server.url("/x");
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
