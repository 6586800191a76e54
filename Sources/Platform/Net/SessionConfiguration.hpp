#pragma once

#include <optional>
#include <string>

namespace platform::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// Proxies per scheme of the requested address; a scheme without one goes direct. A session without proxy
// settings keeps the transport's own proxy behaviour, which follows the usual environment variables
// (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY and their other spellings).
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
