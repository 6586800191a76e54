/*
 * Opens a listening socket on a loopback port the kernel picks, then runs one background thread
 * that hands each accepted connection to the `serve` callback and closes it once the callback
 * returns, so connections are served strictly one at a time. The destructor ends that loop by
 * shutting down the listener, which makes `accept4` fail. `current_` is the only state the two
 * threads share. `readHead` and `send` are helpers a `serve` callback can use.
 */
#include "Support/Hub/RawServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillet::test {

RawServer::RawServer(Serve serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks a free port, and `getsockname` below
    // reads it back into `address`.
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The loop runs until `accept4` returns a negative value, which the destructor brings about by
    // shutting down the listener.
    thread_ = std::thread([this, serve = std::move(serve)] {
        for (int connection; (connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            // Published so that the destructor, on another thread, can shut down a connection the
            // callback is blocked on.
            current_ = connection;
            serve(connection);
            current_ = -1;
            ::close(connection);
        }
    });
}

RawServer::~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // A connection the client keeps open would hold the server's thread in a read.
    if (const int connection = current_.load(); connection >= 0) ::shutdown(connection, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::string RawServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

// Reads until the buffer holds a blank line, so the result can also include body bytes that
// arrived in the same `recv`.
std::optional<std::string> RawServer::readHead(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) return std::nullopt;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

bool RawServer::send(int connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // `MSG_NOSIGNAL` makes a closed peer return an error here instead of raising SIGPIPE.
        const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quillet::test
