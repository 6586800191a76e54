/*
 * Builds the exception for a transport failure. The code picks a fixed message through describe,
 * and that message becomes what() of the runtime_error base. The code and a free-form detail are
 * kept beside it for callers to classify on.
 */
#include "Platform/Net/UrlError.hpp"

namespace platform::net {

// Codes not listed, unknown among them, fall to the generic message; cannotFindHost and
// dnsLookupFailed share one text.
std::string UrlError::describe(int code) {
    switch (code) {
        case cancelled: return "cancelled";
        case badURL: return "bad URL";
        case timedOut: return "The request timed out.";
        case unsupportedURL: return "unsupported URL";
        case cannotFindHost: return "A server with the specified hostname could not be found.";
        case cannotConnectToHost: return "Could not connect to the server.";
        case networkConnectionLost: return "The network connection was lost.";
        case dnsLookupFailed: return "A server with the specified hostname could not be found.";
        case httpTooManyRedirects: return "too many HTTP redirects";
        case resourceUnavailable: return "The requested resource is unavailable.";
        case notConnectedToInternet: return "The Internet connection appears to be offline.";
        case badServerResponse: return "The server returned a bad response.";
        case dataLengthExceedsMaximum: return "The resource exceeds the maximum size.";
        case secureConnectionFailed: return "A TLS error caused the secure connection to fail.";
        default: return "An unknown error occurred.";
    }
}

UrlError::UrlError(int code, std::string detail)
    : std::runtime_error(describe(code)), code_(code), detail_(std::move(detail)) {}

}  // namespace platform::net
