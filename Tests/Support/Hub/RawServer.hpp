#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quillet::test {

// A bare HTTP server on 127.0.0.1 for exchanges the test hub's server library would correct or refuse.
// Each accepted connection goes to `serve` on the server's own thread, one at a time, and is closed after.
class RawServer {
public:
    using Serve = std::function<void(int connection)>;

    explicit RawServer(Serve serve);
    // Stops accepting, shuts down the connection being served and waits for the server's thread.
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;  // "http://127.0.0.1:<port>" + path

    // A request head, up to its blank line; nothing when the peer closes first.
    static std::optional<std::string> readHead(int connection);
    static bool send(int connection, std::string_view bytes);

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> current_{-1};
    std::thread thread_;
};

}  // namespace quillet::test
