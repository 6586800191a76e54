/*
 * Builds the hub addresses for model and dataset files, and reads the hub session's proxy settings
 * from the environment. A lazily created process-wide state holds the custom base address and two
 * override tables under one mutex. The getters hand out copies, so each mapping helper works on a
 * snapshot and never holds the lock while matching. Model repository paths pass through the
 * repository override table before they are joined into an address; dataset names are used as
 * given.
 */
#include "Vocalith/ModelRegistry.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

namespace {

// Every read and write of these three fields goes through `mutex`.
struct RegistryState {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    std::unordered_map<std::string, std::string> repoOverrides;
    std::unordered_map<std::string, std::string> revisionOverrides;
};

// A function-local static, so the state is created once, on first use, even when threads reach it
// at the same time.
RegistryState& state() {
    static RegistryState instance;
    return instance;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// An unset variable gives nullopt; a set but empty one gives an empty string.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The value of the longest key that is the path or a folder prefix of it, with the rest of the path.
struct Match {
    std::string value;
    std::string remainder;
};

// Keys are tried longest first, so the most specific override wins. With keys "a" and "a/b", the
// path "a/b/c" matches "a/b" with remainder "/c". The path "a/bc" skips "a/b", because the next
// character is 'c' and not '/', and then matches "a" with remainder "/bc".
std::optional<Match> longestMatch(const std::unordered_map<std::string, std::string>& table, const std::string& path) {
    std::vector<const std::pair<const std::string, std::string>*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    // Sorting pointers leaves the table untouched. Two distinct keys of equal length can never
    // both match one path, so the order of ties does not change the result.
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : entries) {
        const std::string& key = entry->first;
        if (path == key) return Match{entry->second, ""};
        // The '/' check keeps a key from matching inside a path segment; the remainder keeps its
        // leading '/'.
        if (path.starts_with(key) && path.size() > key.size() && path[key.size()] == '/') {
            return Match{entry->second, path.substr(key.size())};
        }
    }
    return std::nullopt;
}

platform::net::Url parseOrThrow(const std::string& text) {
    auto url = platform::net::Url::parse(text);
    if (!url) throw ModelRegistry::Error::invalidURL(text);
    return *url;
}

}  // namespace

// Precedence runs from the value given to setBaseURL, to REGISTRY_URL, to MODEL_REGISTRY_URL, and
// last to the default hub. The lock covers only the custom value.
std::string ModelRegistry::baseURL() {
    {
        std::lock_guard lock(state().mutex);
        if (state().customBaseURL) return *state().customBaseURL;
    }
    // The environment is read on every call, so a change there shows up in the next address built,
    // unless a custom base is set.
    if (auto value = environment("REGISTRY_URL")) return *value;
    if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
    return defaultHubURL;
}

void ModelRegistry::setBaseURL(std::string url) {
    std::lock_guard lock(state().mutex);
    state().customBaseURL = std::move(url);
}

std::unordered_map<std::string, std::string> ModelRegistry::repoOverrides() {
    std::lock_guard lock(state().mutex);
    return state().repoOverrides;
}

void ModelRegistry::setRepoOverrides(std::unordered_map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().repoOverrides = std::move(overrides);
}

std::unordered_map<std::string, std::string> ModelRegistry::revisionOverrides() {
    std::lock_guard lock(state().mutex);
    return state().revisionOverrides;
}

void ModelRegistry::setRevisionOverrides(std::unordered_map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().revisionOverrides = std::move(overrides);
}

std::string ModelRegistry::mapRepoPath(const std::string& path) {
    auto table = repoOverrides();
    // Only the matched prefix is replaced: with the override "a/b" -> "x/y", "a/b/c" becomes
    // "x/y/c".
    if (auto match = longestMatch(table, path)) return match->value + match->remainder;
    return path;
}

std::string ModelRegistry::mapRevision(const std::string& path, const std::string& defaultRevision) {
    auto table = revisionOverrides();
    // Only the override value is used and any remainder is dropped, so every path under one key
    // gets the same revision.
    if (auto match = longestMatch(table, path)) return match->value;
    return defaultRevision;
}

// Throws ModelRegistry::Error when the joined text does not parse as a URL.
platform::net::Url ModelRegistry::apiModels(const std::string& repo, const std::string& suffix) {
    return parseOrThrow(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + suffix);
}

platform::net::Url ModelRegistry::apiDatasets(const std::string& dataset, const std::string& suffix) {
    return parseOrThrow(baseURL() + "/api/datasets/" + dataset + "/" + suffix);
}

platform::net::Url ModelRegistry::resolveModel(const std::string& repo, const std::string& path, const std::string& revision) {
    return parseOrThrow(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path);
}

platform::net::Url ModelRegistry::resolveDataset(const std::string& dataset, const std::string& path,
                                                 const std::string& revision) {
    return parseOrThrow(baseURL() + "/datasets/" + dataset + "/resolve/" + revision + "/" + path);
}

// Returns plain text without parsing, so unlike the other builders it never throws invalidURL.
std::string ModelRegistry::resolveDatasetBase(const std::string& dataset, const std::string& revision) {
    return baseURL() + "/datasets/" + dataset + "/resolve/" + revision;
}

// Each variable is handled on its own, and one that cannot be used does not affect the other.
// Nullopt results only when neither gives an endpoint.
std::optional<platform::net::ProxySettings> ModelRegistry::configureProxySettings() {
    platform::net::ProxySettings settings;
    bool any = false;
    if (auto value = environment("https_proxy")) {
        if (auto endpoint = parseProxyURL(*value, "HTTPS")) {
            settings.https = endpoint;
            any = true;
        }
    }
    if (auto value = environment("http_proxy")) {
        if (auto endpoint = parseProxyURL(*value, "HTTP")) {
            settings.http = endpoint;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    return settings;
}

std::optional<platform::net::ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& value, const std::string& type) {
    auto url = platform::net::Url::parse(value);
    if (!url || !url->host() || url->host()->empty() || !url->port()) {
        logger().warning("Invalid " + type + " proxy URL: " + value);
        return std::nullopt;
    }
    // Any other type returns nullopt without a log line, but only after the value itself has
    // passed the checks above.
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info("Configured " + type + " proxy: " + *url->host() + ":" + std::to_string(*url->port()));
    return platform::net::ProxyEndpoint{*url->host(), *url->port()};
}

}  // namespace vocalith
