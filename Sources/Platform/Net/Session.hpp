#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Net/Request.hpp"
#include "Platform/Net/Response.hpp"
#include "Platform/Net/SessionConfiguration.hpp"
#include "Platform/Net/TransferDelegate.hpp"
#include "Platform/Net/UrlError.hpp"

namespace platform::net {

// How a streamed transfer ended: the response when one arrived, the transport error when one occurred.
// Both may be present (a response whose body broke off).
struct TransferOutcome {
    std::optional<Response> response;
    std::optional<UrlError> error;
};

// An HTTP client session: proxy settings and resolver and TLS caches shared by its transfers. Transfers run
// on the calling thread, which keeps its connections for its next transfers; a session may be used from
// several threads at once. The network stack is a backend library loaded by the first session; without it
// construction throws platform::BackendUnavailable naming the library.
class Session {
public:
    explicit Session(SessionConfiguration configuration = SessionConfiguration::defaults());
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const { return configuration_; }

    // Streams the body of the request into the delegate. Never throws for transport failures: they are
    // reported in the outcome. A stop request cancels the transfer (outcome error `cancelled`). An exception
    // thrown by the delegate ends the transfer and is rethrown once the transfer is released.
    TransferOutcome stream(const Request& request, TransferDelegate& delegate, std::stop_token stop = {});

    struct DataResult {
        std::string body;
        Response response;
    };
    // Loads a whole body into memory. Throws UrlError on a transport failure, cancellation, or a body
    // larger than maxBodyBytes.
    DataResult data(const Request& request, std::stop_token stop = {}, std::size_t maxBodyBytes = kDefaultMaxBodyBytes);

    static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{256} << 20;

private:
    SessionConfiguration configuration_;
    void* caches_ = nullptr;  // the backend's, for this session
};

}  // namespace platform::net
