#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Tuning of a repository download.
struct DownloadConfig {
    double timeout = 1800;  // seconds, per file request
    std::int64_t minStallBytes =
        1048576;                 // bytes that must arrive per stall window; < 1 disables the watchdog
    double stallWindow = 120;    // seconds; <= 0 disables the watchdog
    int maxConcurrentFiles = 4;  // parallel transfers of a sub-folder download
    // What one repository download may bring in: a listing past either cap is refused before any transfer.
    int maxFiles = 10000;
    std::int64_t maxTotalBytes = std::int64_t{64} << 30;
    double listingTimeLimit = 300;  // seconds for one listing, all its pages and folders together

    static DownloadConfig defaults() { return {}; }

    bool operator==(const DownloadConfig&) const = default;
};

// What a download is doing at the moment a progress value is reported.
class DownloadPhase {
  public:
    enum class Kind { listing, downloading, compiling };

    static DownloadPhase listing() { return DownloadPhase(Kind::listing, 0, 0, {}); }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return DownloadPhase(Kind::downloading, completedFiles, totalFiles, {});
    }
    static DownloadPhase compiling(std::string modelName) {
        return DownloadPhase(Kind::compiling, 0, 0, std::move(modelName));
    }

    Kind kind() const noexcept { return kind_; }
    // Meaningful for `downloading` only (0 otherwise).
    int completedFiles() const noexcept { return completedFiles_; }
    int totalFiles() const noexcept { return totalFiles_; }
    // Meaningful for `compiling` only (empty otherwise).
    const std::string& modelName() const noexcept { return modelName_; }

    bool operator==(const DownloadPhase&) const = default;

  private:
    DownloadPhase(Kind kind, int completed, int total, std::string modelName)
        : kind_(kind), completedFiles_(completed), totalFiles_(total), modelName_(std::move(modelName)) {}

    Kind kind_;
    int completedFiles_;
    int totalFiles_;
    std::string modelName_;
};

// Overall progress of one operation, 0 to 1, with its phase.
struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase = DownloadPhase::listing();

    bool operator==(const DownloadProgress&) const = default;
};

// May be called from any thread; an empty function means nobody listens.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// The one error of the hub, listing, download and cache code.
class DownloadError : public Error {
  public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
        modelDamaged,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    // Convenience for a concrete error value; keeps its dynamic type for later inspection.
    template <class E, class = std::enable_if_t<std::is_base_of_v<std::exception, std::decay_t<E>>>>
    static DownloadError downloadFailed(std::string path, E&& underlying) {
        return downloadFailed(std::move(path), std::make_exception_ptr(std::forward<E>(underlying)));
    }
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();
    // Cached files of a repository that fail to load and cannot (or may not) be fetched again; `names`
    // are relative to the repository folder, `reason` says what is wrong with them.
    static DownloadError modelDamaged(std::string repo, std::vector<std::string> names, std::string reason);

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }           // rateLimited
    const std::string& message() const noexcept { return message_; }  // rateLimited
    const std::string& path() const noexcept {
        return path_;
    }  // downloadFailed, modelNotFound,
       // htmlErrorResponse, invalidArtifact, stalled
    const std::exception_ptr& underlying() const noexcept { return underlying_; }  // downloadFailed
    const std::string& snippet() const noexcept { return snippet_; }               // htmlErrorResponse
    const std::string& reason() const noexcept { return reason_; }        // invalidArtifact, modelDamaged
    double window() const noexcept { return window_; }                    // stalled
    const std::string& operation() const noexcept { return operation_; }  // networkDisabled
    const std::string& repo() const noexcept { return repo_; }            // modelMissing, modelDamaged
    const std::vector<std::string>& missing() const noexcept { return missing_; }  // modelMissing
    const std::vector<std::string>& damaged() const noexcept { return damaged_; }  // modelDamaged

    // Same text as description(); present for every case.
    const std::string& errorDescription() const noexcept { return description(); }

  private:
    DownloadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}

    Kind kind_;
    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::exception_ptr underlying_;
    std::string snippet_;
    std::string reason_;
    double window_ = 0;
    std::string operation_;
    std::string repo_;
    std::vector<std::string> missing_;
    std::vector<std::string> damaged_;
};

}  // namespace vocalith
