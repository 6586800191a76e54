/*
 * Builds each DownloadError case. Every factory composes the case's readable text first, then
 * stores the fields that case exposes and leaves the others at their empty defaults. A helper
 * turns the stall window into whole seconds for the text.
 */
#include "Vocalith/Shared/Download/DownloadTypes.hpp"

#include <cmath>
#include <limits>

#include "Vocalith/Shared/DomainError.hpp"

namespace vocalith {

namespace {

// Whole seconds, truncated toward zero, without undefined behaviour for values no watchdog produces.
std::int64_t wholeSeconds(double seconds) {
    // NaN has no integer value, so it reads as 0.
    if (std::isnan(seconds)) return 0;
    // Converting a double outside the int64 range is undefined behaviour. 9.2e18 lies just below
    // the largest int64 (about 9.22e18), so any value at or past it saturates.
    constexpr double limit = 9.2e18;  // inside the int64 range
    if (seconds >= limit) return std::numeric_limits<std::int64_t>::max();
    if (seconds <= -limit) return std::numeric_limits<std::int64_t>::min();
    // For example, 120.9 gives 120.
    return static_cast<std::int64_t>(seconds);
}

}  // namespace

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    // The text embeds the message. The raw message and the status code are also kept as fields, so
    // callers can classify the error.
    DownloadError e(Kind::rateLimited, "Model hub rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    // describeError gives "Unknown error." for a null cause, so the text is complete even without
    // an underlying error.
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describeError(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse, "The model hub returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.snippet_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact, "Downloaded artifact for " + path + " is invalid (" + reason +
                                               "); refusing to cache it.");
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return e;
}

// The text shows whole seconds, while window() keeps the exact double: 90.5 shows as "90s".
DownloadError DownloadError::stalled(std::string path, double window) {
    DownloadError e(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                       std::to_string(wholeSeconds(window)) + "s); cancelled for retry.");
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Vocalith offline mode: " + operation + " blocked");
    e.operation_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    // Names are joined with ", ", so {"a", "b"} gives "a, b". An empty list leaves the text ending
    // right after the colon and space.
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += missing[i];
    }
    DownloadError e(Kind::modelMissing,
                    "Vocalith offline mode: required models missing for " + repo + ": " + joined);
    e.repo_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::modelDamaged(std::string repo, std::vector<std::string> names,
                                          std::string reason) {
    std::string joined;
    // Each name is prefixed with the repo, so repo "r" with names {"x", "y"} gives "r/x, r/y".
    // With no names, the repo alone is named.
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i > 0 ? ", " : "") + repo + "/" + names[i];
    DownloadError e(Kind::modelDamaged,
                    "Model " + (joined.empty() ? repo : joined) + " is damaged: " + reason);
    e.repo_ = std::move(repo);
    e.damaged_ = std::move(names);
    e.reason_ = std::move(reason);
    return e;
}

// This is the only case that carries no field beyond its kind.
DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from the model hub.");
}

}  // namespace vocalith
