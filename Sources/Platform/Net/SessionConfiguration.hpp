#pragma once

#include <optional>
#include <string>

namespace platform::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// Proxies per scheme of the requested address. A session without proxy settings uses no proxy at all:
// the environment is read by whoever builds the configuration, not by the transport.
struct ProxySettings {
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    bool operator==(const ProxySettings&) const = default;
};

struct SessionConfiguration {
    std::optional<ProxySettings> proxies;

    static SessionConfiguration defaults() { return {}; }
    bool operator==(const SessionConfiguration&) const = default;
};

}  // namespace platform::net
