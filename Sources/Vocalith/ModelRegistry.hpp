#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "Platform/Net/SessionConfiguration.hpp"
#include "Platform/Net/Url.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Where the model hub is and how its addresses are shaped; also the proxy settings of the hub session.
// The base address and the override tables are process-wide; a host sets them before model work begins.
class ModelRegistry {
public:
    ModelRegistry() = delete;

    class Error : public vocalith::Error {
    public:
        enum class Kind { invalidURL };
        static Error invalidURL(std::string text) { return Error(std::move(text)); }
        Kind kind() const noexcept { return Kind::invalidURL; }
        const std::string& text() const noexcept { return text_; }

    private:
        explicit Error(std::string text) : vocalith::Error("Invalid URL construction: " + text), text_(std::move(text)) {}
        std::string text_;
    };

    static constexpr const char* defaultHubURL = "https://huggingface.co";

    static std::string baseURL();
    static void setBaseURL(std::string url);

    static std::unordered_map<std::string, std::string> repoOverrides();
    static void setRepoOverrides(std::unordered_map<std::string, std::string> overrides);
    static std::unordered_map<std::string, std::string> revisionOverrides();
    static void setRevisionOverrides(std::unordered_map<std::string, std::string> overrides);

    static std::string mapRepoPath(const std::string& path);
    static std::string mapRevision(const std::string& path, const std::string& defaultRevision);

    static platform::net::Url apiModels(const std::string& repo, const std::string& suffix);
    static platform::net::Url apiDatasets(const std::string& dataset, const std::string& suffix);
    static platform::net::Url resolveModel(const std::string& repo, const std::string& path, const std::string& revision);
    static platform::net::Url resolveDataset(const std::string& dataset, const std::string& path, const std::string& revision);
    static std::string resolveDatasetBase(const std::string& dataset, const std::string& revision);

    // Proxies from `https_proxy` and `http_proxy`; absent when neither gives a usable proxy.
    static std::optional<platform::net::ProxySettings> configureProxySettings();
    // A proxy value with a host and an explicit port, for the type "HTTPS" or "HTTP".
    static std::optional<platform::net::ProxyEndpoint> parseProxyURL(const std::string& value, const std::string& type);
};

}  // namespace vocalith
