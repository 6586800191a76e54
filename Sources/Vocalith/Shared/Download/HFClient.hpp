#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Net/Request.hpp"
#include "Platform/Net/Response.hpp"
#include "Platform/Net/Session.hpp"
#include "Platform/Net/Url.hpp"

namespace vocalith {

// What every conversation with the model hub shares: the session, the offline switch, the token and
// readers of hub responses.
class HFClient {
public:
    HFClient() = delete;

    // Built on first use with the proxies of ModelRegistry::configureProxySettings().
    static platform::net::Session& session();

    static bool offlineMode();
    static void setOfflineMode(bool offline);

    // HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN: the first present one, unchanged.
    static std::optional<std::string> huggingFaceToken();
    // Adds "Authorization: Bearer <token>" when a token is present and the request goes to the hub's
    // own origin (ModelRegistry::baseURL(): scheme, host and port).
    static void authorize(platform::net::Request& request);
    static bool isHubOrigin(std::string_view address);

    static std::optional<platform::net::Url> nextPageURL(const platform::net::Response& response);
    static bool looksLikeHTML(std::string_view body);
    // Throws DownloadError::htmlErrorResponse when the body is an HTML page rather than JSON.
    static void validateJSONResponse(std::string_view body, const std::string& path);
    static std::optional<double> retryAfter(const platform::net::Response& response);
};

}  // namespace vocalith
