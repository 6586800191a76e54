#pragma once

#include <stdexcept>
#include <string>

namespace platform::net {

// A transport failure. Codes are those callers classify on (time-outs, lost connections, DNS, TLS,
// cancellation); anything else is `unknown`.
class UrlError : public std::runtime_error {
public:
    static constexpr const char* domain = "URLError";

    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
    };

    UrlError(int code, std::string detail);

    int code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }

    static std::string describe(int code);

private:
    int code_;
    std::string detail_;
};

}  // namespace platform::net
