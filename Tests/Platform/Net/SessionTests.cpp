/*
 * Checks URL parsing and the Session transport against in-process servers: TestHub serves
 * repository files with injectable faults, and RawServer hands each connection to a callback. Each
 * test issues requests through Session::data, which returns the response and whole body or throws
 * UrlError, or through Session::stream, which feeds a TransferDelegate and reports failure in
 * TransferOutcome::error. Outcomes are judged from both sides: what the delegate received, and
 * what the server recorded as requests, headers and connection counts. Proxy tests change process
 * environment variables through ScopedEnv, and several tests run transfers on extra threads or in
 * a forked child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "Platform/Net/Session.hpp"
#include "Platform/Net/Url.hpp"
#include "Support/Hub/RawServer.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"

using namespace platform::net;
using quillet::test::RawServer;
using quillet::test::ScopedEnv;
using quillet::test::TestHub;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRepo = "org/repo";

// Records every response and every body byte it is given. answer is returned for each response, so
// setting it to cancel refuses the transfer; a nonzero cancelAfterBytes cancels through the
// captured handle once the body reaches that size, and zero never cancels.
struct Collector : TransferDelegate {
    std::vector<Response> responses;
    std::string body;
    Disposition answer = Disposition::allow;
    // Set only by didStart; didReceiveData dereferences it whenever cancelAfterBytes is nonzero,
    // so that use relies on didStart running before any data arrives.
    std::shared_ptr<TransferHandle> handle;
    std::size_t cancelAfterBytes = 0;

    void didStart(const std::shared_ptr<TransferHandle>& h) override { handle = h; }
    Disposition didReceiveResponse(const Response& response) override {
        responses.push_back(response);
        return answer;
    }
    void didReceiveData(const char* bytes, std::size_t size) override {
        body.append(bytes, size);
        if (cancelAfterBytes > 0 && body.size() >= cancelAfterBytes) handle->cancel();
    }
};

}  // namespace

TEST(Url, ParsesReferencesAndRejectsMalformedText) {
    // The user:pw@ part is not taken as part of the host, which ends at the port separator.
    auto url = Url::parse("http://user:pw@proxy.example:8080/a/b?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->host(), "proxy.example");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1");

    // The brackets around an IPv6 literal are stripped from the host, and the port after them is
    // still read.
    auto ipv6 = Url::parse("http://[::1]:3128");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host(), "::1");
    EXPECT_EQ(ipv6->port(), 3128);

    // A reference that starts with a path parses with an empty scheme and no host.
    auto relative = Url::parse("/api/models/a/b/tree/main");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme(), "");
    EXPECT_FALSE(relative->host());

    auto noPort = Url::parse("http://proxy.example");
    ASSERT_TRUE(noPort);
    EXPECT_FALSE(noPort->port());
    auto hostless = Url::parse("proxy.example:8080");  // a scheme and a path, no host
    ASSERT_TRUE(hostless);
    EXPECT_FALSE(hostless->host());

    // Rejected in order: a space in the host, a non-hex escape, a truncated escape, a port above
    // 65535, a non-digit port, a control character, an unclosed bracket, and disallowed angle
    // brackets.
    for (const char* bad : {"http://a b/", "http://x/%zz", "http://x/%4", "http://x:99999/", "http://x:8a/",
                            "a\nb", "http://[::1/", "http://x/<y>"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

TEST(Session, StreamsBodyAndSendsRequestHeaders) {
    TestHub hub;
    // Here 3 MiB + 17 is 3145745 bytes, so the expected Content-Range below is "bytes
    // 100-3145744/3145745" and the expected length is 3145645.
    std::string content = TestHub::patternBytes(0, 3 * 1024 * 1024 + 17);
    hub.addFile(kRepo, "dir/model.bin", content);
    Session session;
    Request request(hub.resolveURL(kRepo, "dir/model.bin"));
    // setValue takes the value first and the header name second.
    request.setValue("Bearer t0k", "Authorization");
    request.setValue("bytes=100-", "Range");
    Collector collector;
    TransferOutcome outcome = session.stream(request, collector);
    ASSERT_FALSE(outcome.error) << outcome.error->what();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 206);
    EXPECT_EQ(outcome.response->expectedContentLength, static_cast<std::int64_t>(content.size() - 100));
    EXPECT_EQ(outcome.response->value("content-range"),
              "bytes 100-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
    ASSERT_EQ(collector.responses.size(), 1u);
    EXPECT_TRUE(collector.body == content.substr(100));
    // The hub files requests under the resolved path with revision "main", so exactly one request
    // shows the server saw no retry or redirect.
    auto seen = hub.requestsFor(TestHub::resolvePath(kRepo, "main", "dir/model.bin"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t0k");
}

TEST(Session, FollowsRedirectsAndDeliversOnlyTheFinalResponse) {
    TestHub hub;
    hub.addFile(kRepo, "f.txt", "final body");
    std::string target = hub.resolveURL(kRepo, "f.txt");
    hub.setRoute("/moved", [target](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{302, "redirect body", "text/plain", {{"Location", target}}};
    });
    Session session;
    // The 302's own body must not reach the result; only the final 200's body does, and
    // response.url reports the redirect target rather than the first URL.
    auto result = session.data(Request(hub.baseURL() + "/moved"));
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.body, "final body");
    EXPECT_EQ(result.response.url, target);
}

TEST(Session, RedirectsCarryTheAuthorizationOnlyWithinItsOrigin) {
    TestHub hub, elsewhere;
    hub.addFile(kRepo, "f.txt", "here");
    elsewhere.addFile(kRepo, "f.txt", "elsewhere");
    // The same server as hub, named by localhost; the test expects it to count as a different
    // origin from hub.baseURL().
    const std::string byName =
        "http://localhost:" + std::to_string(hub.port()) + "/org/repo/resolve/main/f.txt";
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"/same", hub.resolveURL(kRepo, "f.txt")},
        {"/port", elsewhere.resolveURL(kRepo, "f.txt")},
        {"/name", byName}};
    // Every route answers with a 302 to its target, so each request makes two server visits.
    for (const auto& [path, target] : routes) {
        hub.setRoute(path, [target](const TestHub::RecordedRequest&) {
            return TestHub::RawResponse{302, "", "text/plain", {{"Location", target}}};
        });
    }
    Session session;
    for (const auto& [path, target] : routes) {
        hub.clearRequests();
        elsewhere.clearRequests();
        Request request(hub.baseURL() + path);
        request.setValue("Bearer secret", "Authorization");
        EXPECT_EQ(session.data(request).response.statusCode, 200) << path;
        auto seen = hub.requests();
        // Both hubs' logs are merged, so seen[1] is the redirected request wherever it landed.
        for (const auto& other : elsewhere.requests()) seen.push_back(other);
        ASSERT_EQ(seen.size(), 2u) << path;
        // Only the same-origin redirect may carry the Authorization header onward.
        EXPECT_EQ(seen[1].header("Authorization").has_value(), path == "/same") << path;
    }
    // Nor does the token stay on the thread's handle for the next request.
    hub.clearRequests();
    session.data(Request(hub.resolveURL(kRepo, "f.txt")));
    EXPECT_FALSE(hub.requests().at(0).header("Authorization"));
}

TEST(Session, ErrorStatusIsAResponseNotAnError) {
    TestHub hub;
    Session session;
    // A 404 comes back as an ordinary response with its body; data throws only for transport
    // failures.
    auto result = session.data(Request(hub.baseURL() + "/org/repo/resolve/main/missing.bin"));
    EXPECT_EQ(result.response.statusCode, 404);
    EXPECT_EQ(result.body, "Entry not found");
}

TEST(Session, TransportFailuresAreClassified) {
    TestHub hub;
    hub.addFile(kRepo, "big.bin", TestHub::patternBytes(0, 200000));
    // The fault cuts the body off after the first bytes, so the declared length is never reached.
    hub.addFault(TestHub::resolvePath(kRepo, "main", "big.bin"), TestHub::Fault::truncate(1000));
    Session session;
    try {
        session.data(Request(hub.resolveURL(kRepo, "big.bin")));
        FAIL() << "truncated body accepted";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::networkConnectionLost);
    }

    int freePort = 0;
    {
        // The hub is destroyed when the block ends, so its port has no listener.
        TestHub closed;
        freePort = closed.port();
    }
    try {
        session.data(Request("http://127.0.0.1:" + std::to_string(freePort) + "/x"));
        FAIL() << "connection to a closed port succeeded";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::cannotConnectToHost);
    }

    try {
        session.data(Request("ftp://127.0.0.1/x"));
        FAIL();
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::unsupportedURL);
    }
}

TEST(Session, IdleTimeoutEndsASilentTransfer) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 100000));
    hub.addFault(TestHub::resolvePath(kRepo, "main", "f.bin"), TestHub::Fault::stall(10));
    Session session;
    auto start = Clock::now();
    try {
        // The second Request argument is the idle timeout in seconds; the stall fault keeps the
        // connection open but silent.
        session.data(Request(hub.resolveURL(kRepo, "f.bin"), 1.0));
        FAIL() << "silent transfer did not time out";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::timedOut);
    }
    // Well short of the minute the silent server holds out; the margin is for a busy machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(Session, CancellationIsPromptEvenWhileTheServerIsSilent) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 100000));
    hub.addFault(TestHub::resolvePath(kRepo, "main", "f.bin"), TestHub::Fault::stall(10));
    Session session;
    std::stop_source stop;
    Collector collector;
    // Written by the canceller thread and read only after join, which orders the two.
    Clock::time_point stopped;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopped = Clock::now();
        stop.request_stop();
    });
    auto start = Clock::now();
    // The stop token reaches the transfer while it waits on the silent server.
    TransferOutcome outcome =
        session.stream(Request(hub.resolveURL(kRepo, "f.bin")), collector, stop.get_token());
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), UrlError::cancelled);
    // The ten bytes sent before the stall arrive; nothing after them does.
    EXPECT_EQ(collector.body.size(), 10u);
    // Well short of the minute the silent server holds out; the margin is for a busy machine.
    EXPECT_LT(ended - start, std::chrono::seconds(10));
    // The stop wakes the transfer's wait: unwoken, the wait would last out its second, some 800 ms more.
    EXPECT_LT(ended - stopped, std::chrono::milliseconds(500));

    // Cancelled before it starts: nothing is sent.
    hub.clearRequests();
    // A token already stopped when stream is called must end the transfer before any request is
    // sent.
    std::stop_source early;
    early.request_stop();
    outcome = session.stream(Request(hub.resolveURL(kRepo, "f.bin")), collector, early.get_token());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), UrlError::cancelled);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(Session, AReusedConnectionThatGoesSilentTimesOutOrCancelsAtOnce) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 100000));
    const std::string url = hub.resolveURL(kRepo, "f.bin");
    const std::string path = TestHub::resolvePath(kRepo, "main", "f.bin");
    Session session;
    // This first clean transfer leaves a kept connection on the thread's handle, so the stalled
    // requests below travel over a reused connection.
    EXPECT_EQ(session.data(Request(url)).body.size(), 100000u);

    hub.addFault(path, TestHub::Fault::stall(10));
    auto start = Clock::now();
    try {
        session.data(Request(url, 0.5));
        ADD_FAILURE() << "silent transfer did not time out";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::timedOut);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    // A clean transfer after the timeout shows the handle recovers before the cancellation case is
    // tried.
    EXPECT_EQ(session.data(Request(url)).body.size(), 100000u);
    hub.addFault(path, TestHub::Fault::stall(10));
    std::stop_source stop;
    Clock::time_point stopped;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stopped = Clock::now();
        stop.request_stop();
    });
    start = Clock::now();
    Collector collector;
    auto outcome = session.stream(Request(url), collector, stop.get_token());
    const auto ended = Clock::now();
    canceller.join();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), UrlError::cancelled);
    EXPECT_LT(ended - start, std::chrono::seconds(10));
    EXPECT_LT(ended - stopped, std::chrono::milliseconds(500));
    // The final clean transfer proves the handle survived both the timeout and the cancellation.
    EXPECT_EQ(session.data(Request(url)).body.size(), 100000u) << "the handle is usable after both";
}

// A server may close a kept connection just as the next request goes out on it: the transport sends the
// request again on a new connection, and the caller sees one clean transfer.
TEST(Session, AKeptConnectionClosedByTheServerCostsNoFailure) {
    std::atomic<int> requests{0}, connections{0};
    // Answers keep-alive, but drops the connection on reading the second request without answering it.
    RawServer server([&](int connection) {
        ++connections;
        // Trace: connection 1 answers request 1, then reads request 2 and drops the connection
        // unanswered; the transport resends it on connection 2, where requests 3 and 4 are
        // answered, giving 4 requests on 2 connections.
        while (RawServer::readHead(connection) && ++requests != 2 &&
               RawServer::send(
                   connection,
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello")) {
        }
    });
    Session session;
    // The third iteration confirms the new connection is kept and reused normally after the retry.
    for (int i = 0; i < 3; ++i) {
        Collector collector;
        auto outcome = session.stream(Request(server.url("/x")), collector);
        EXPECT_FALSE(outcome.error) << i << ": " << outcome.error->what();
        EXPECT_EQ(collector.responses.size(), 1u) << i;
        EXPECT_EQ(collector.body, "hello") << i;
    }
    EXPECT_EQ(requests.load(), 4);
    EXPECT_EQ(connections.load(), 2);
}

TEST(Session, DelegateCanRefuseAResponseOrCancelMidBody) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 4 << 20));
    Session session;
    Collector refusing;
    // Refusing at the response stage must deliver no body bytes at all.
    refusing.answer = TransferDelegate::Disposition::cancel;
    auto outcome = session.stream(Request(hub.resolveURL(kRepo, "f.bin")), refusing);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), UrlError::cancelled);
    EXPECT_TRUE(refusing.body.empty());

    Collector stopping;
    // Cancelling after the first chunk must stop well short of the full 4 MiB.
    stopping.cancelAfterBytes = 1;
    outcome = session.stream(Request(hub.resolveURL(kRepo, "f.bin")), stopping);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), UrlError::cancelled);
    EXPECT_LT(stopping.body.size(), std::size_t{4 << 20});
}

TEST(Session, DelegateExceptionEndsTheTransferAndReachesTheCaller) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 1 << 20));
    Session session;
    // Counts this process's open descriptors by listing /proc/self/fd, so the check depends on
    // Linux.
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    struct Throwing : Collector {
        // Throws on the first chunk; stream lets the exception reach the caller instead of turning
        // it into an outcome error.
        void didReceiveData(const char*, std::size_t) override { throw std::runtime_error("handler failed"); }
    };
    // The thread's transport (its event loop and a kept connection) exists before the count.
    EXPECT_FALSE(session.data(Request(hub.resolveURL(kRepo, "f.bin"))).body.empty());
    auto before = openFiles();
    for (int i = 0; i < 3; ++i) {
        Throwing throwing;
        EXPECT_THROW(session.stream(Request(hub.resolveURL(kRepo, "f.bin")), throwing), std::runtime_error);
    }
    // The broken transfers' connections are closed, not kept or abandoned mid-flight (the in-process hub
    // closes its end of them a moment later).
    for (int i = 0; i < 3000 && openFiles() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(openFiles(), before);
    Collector collector;
    // After three broken transfers the same thread's handle still delivers the full 1 MiB.
    EXPECT_FALSE(session.stream(Request(hub.resolveURL(kRepo, "f.bin")), collector).error);
    EXPECT_EQ(collector.body.size(), std::size_t{1} << 20);
}

TEST(Session, OversizedBodyIsRefusedByData) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 10000));
    Session session;
    try {
        // The third argument caps the body at 1000 bytes, and the 10000-byte file exceeds it.
        session.data(Request(hub.resolveURL(kRepo, "f.bin")), {}, 1000);
        FAIL();
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::dataLengthExceedsMaximum);
    }
}

TEST(Session, ConfiguredProxiesArePerSchemeAndExplicit) {
    TestHub proxy;  // answers absolute-form requests as if it were the origin
    proxy.addFile(kRepo, "f.txt", "via proxy");
    SessionConfiguration configuration;
    // The endpoints are given as HTTP proxy then HTTPS proxy; only the HTTP one is set here.
    configuration.proxies = ProxySettings{ProxyEndpoint{"127.0.0.1", proxy.port()}, std::nullopt};
    Session session(configuration);
    // The .invalid domain never resolves, so the body can arrive only through the proxy.
    auto result = session.data(Request("http://hub.invalid/org/repo/resolve/main/f.txt"));
    EXPECT_EQ(result.body, "via proxy");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The proxy receives the full absolute URL as the request target.
    EXPECT_EQ(seen[0].target, "http://hub.invalid/org/repo/resolve/main/f.txt");

    // Configured proxies replace the environment's: an HTTPS-only proxy leaves plain HTTP direct.
    TestHub origin;
    origin.addFile(kRepo, "f.txt", "direct");
    ScopedEnv variable("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    SessionConfiguration httpsOnly;
    httpsOnly.proxies = ProxySettings{std::nullopt, ProxyEndpoint{"127.0.0.1", proxy.port()}};
    EXPECT_EQ(Session(httpsOnly).data(Request(origin.resolveURL(kRepo, "f.txt"))).body, "direct");
    // Still one request, so the http_proxy variable was ignored once proxies were configured.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Session, WithoutConfiguredProxiesTheEnvironmentDecides) {
    TestHub proxy;
    proxy.addFile(kRepo, "f.txt", "via proxy");
    TestHub origin;
    origin.addFile(kRepo, "f.txt", "direct");
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    const std::string remote = "http://hub.invalid/org/repo/resolve/main/f.txt";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string url;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"lower-case http_proxy", {{"http_proxy", proxyURL}}, remote, "via proxy"},
        {"ALL_PROXY", {{"ALL_PROXY", proxyURL}}, remote, "via proxy"},
        {"NO_PROXY exempts the host",
         {{"http_proxy", proxyURL}, {"NO_PROXY", "127.0.0.1"}},
         origin.resolveURL(kRepo, "f.txt"),
         "direct"},
        {"no variable", {}, origin.resolveURL(kRepo, "f.txt"), "direct"},
    };
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        // All eight variables, in both cases, are cleared first so the surrounding environment
        // cannot decide a case.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
        // Added after the clearing entries, so the case's own values take effect last.
        for (const auto& [name, value] : c.environment)
            environment.push_back(std::make_unique<ScopedEnv>(name, value));
        try {
            // A 10-second timeout keeps a wrongly routed request from hanging the loop.
            EXPECT_EQ(Session().data(Request(c.url, 10)).body, c.body) << c.name;
        } catch (const UrlError& error) {
            ADD_FAILURE() << c.name << ": " << error.what() << " " << error.detail();
        }
    }
}

TEST(Session, ConnectionsAreReusedWithinAThreadAndNeverShared) {
    TestHub hub;
    const std::string content = TestHub::patternBytes(0, 300000);
    hub.addFile(kRepo, "f.bin", content);
    const std::string url = hub.resolveURL(kRepo, "f.bin");
    Session session;
    // Settings of one request do not leak into the next one on the same handle.
    Request head(url);
    head.method = "HEAD";
    // A HEAD request yields no body, and the ranged and plain requests that follow must not
    // inherit its method.
    EXPECT_TRUE(session.data(head).body.empty());
    Request ranged(url);
    ranged.setValue("bytes=10-19", "Range");
    EXPECT_EQ(session.data(ranged).body, content.substr(10, 10));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(session.data(Request(url)).body == content);
    // A download builds a session per file; the connection outlives it.
    EXPECT_TRUE(Session().data(Request(url)).body == content);
    // Six requests over one connection show that the HEAD, the range and the separate Session all
    // reused the same kept connection.
    EXPECT_EQ(hub.requests().size(), 6u);
    EXPECT_EQ(hub.connectionCount(), 1u);

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Three threads each make four requests on the shared Session.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) good += session.data(Request(url)).body == content ? 1 : 0;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 12);
    EXPECT_EQ(hub.requests().size(), 18u);
    // Eighteen requests over four connections: the original one plus one per new thread, each
    // reused for that thread's four requests.
    EXPECT_EQ(hub.connectionCount(), 4u);
}

// The process-wide session is destroyed at exit even while a worker's transfer still runs on it: that
// transfer must still be able to end, and nothing of the session may be freed under it.
TEST(Session, DestroyedWhileATransferRunsOnIt) {
    TestHub hub;
    hub.addFile(kRepo, "f.bin", TestHub::patternBytes(0, 100000));
    hub.addFault(TestHub::resolvePath(kRepo, "main", "f.bin"), TestHub::Fault::stall(10));
    // started flips after the first chunk, so the main thread destroys the session only once the
    // transfer is mid-body and stalled.
    struct Signalling : Collector {
        std::atomic<bool> started{false};
        void didReceiveData(const char* bytes, std::size_t size) override {
            Collector::didReceiveData(bytes, size);
            started = true;
        }
    } signalling;
    auto session = std::make_unique<Session>();
    // The worker keeps a raw pointer, so its stream call keeps running after session.reset() has
    // destroyed the Session.
    std::thread worker([&, running = session.get()] {
        auto outcome = running->stream(Request(hub.resolveURL(kRepo, "f.bin"), 0.3), signalling);
        ASSERT_TRUE(outcome.error);
        // The 0.3-second idle timeout must still end the orphaned transfer normally.
        EXPECT_EQ(outcome.error->code(), UrlError::timedOut);
    });
    while (!signalling.started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.reset();
    worker.join();
}

// A child forked after a transfer inherits its parent's kept connection: it must not talk over it (the two
// would interleave their requests on one stream, and a TLS stream breaks at once), nor close it.
TEST(Session, AForkedChildLeavesItsParentsConnectionsAlone) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child forked from a threaded process";
#else
    TestHub hub;
    hub.addFile(kRepo, "f.txt", "hello");
    const std::string url = hub.resolveURL(kRepo, "f.txt");
    Session session;
    EXPECT_EQ(session.data(Request(url)).body, "hello");
    // The parent's first transfer left a kept connection, which the child inherits across the
    // fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool good = false;
        try {
            // The child's whole result is reduced to its exit status, and any exception counts as
            // failure.
            good = session.data(Request(url, 5)).body == "hello";
        } catch (...) {
        }
        // std::_Exit ends the child without running exit handlers or static destructors, so
        // nothing inherited from the parent is torn down.
        std::_Exit(good ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A second connection means the child opened its own connection instead of using the inherited
    // one.
    EXPECT_EQ(hub.connectionCount(), 2u) << "the child's request came over a connection of its own";
    EXPECT_EQ(session.data(Request(url)).body, "hello");
    // Three requests over still two connections: the parent's follow-up reused the connection it
    // kept before forking.
    EXPECT_EQ(hub.requests().size(), 3u);
    EXPECT_EQ(hub.connectionCount(), 2u) << "the parent kept its connection";
#endif
}
