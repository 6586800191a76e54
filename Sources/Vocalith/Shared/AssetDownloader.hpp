/*
 * Declares a static-only downloader. A Descriptor says what to fetch, where to put it, whether an
 * existing file is enough, and how the bytes reach disk through a TransferMode. The TransferMode
 * holds either a DataWriter for buffered bodies or a FileMover for streamed temporaries. Error
 * records the asset description and HTTP status of a bad response.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "Platform/Net/Session.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Error.hpp"

namespace vocalith {

// Fetches single auxiliary files (lexicons, voices, small weights) with one plain request each.
class AssetDownloader {
public:
    // All members are static, so no instance is ever made.
    AssetDownloader() = delete;

    // Inside this class, Error names this type. The base is written as vocalith::Error.
    class Error : public vocalith::Error {
    public:
        enum class Kind { invalidResponse };
        // A 404 gives the message "Unexpected response (status 404) while downloading " followed
        // by the description.
        static Error invalidResponse(std::string description, int statusCode) {
            return Error(std::move(description), statusCode);
        }
        // Every error of this type has the one kind, invalidResponse.
        Kind kind() const noexcept { return Kind::invalidResponse; }
        const std::string& assetDescription() const noexcept { return assetDescription_; }
        int statusCode() const noexcept { return statusCode_; }

    private:
        Error(std::string description, int statusCode)
            : vocalith::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " +
                              description),
              assetDescription_(std::move(description)), statusCode_(statusCode) {}
        std::string assetDescription_;
        int statusCode_;
    };

    using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
    using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

    // Holds only the callable of its kind. The other is an empty std::function, which throws
    // std::bad_function_call if called.
    class TransferMode {
    public:
        enum class Kind { data, file };
        static TransferMode data(DataWriter writer) { return TransferMode(Kind::data, std::move(writer), {}); }
        static TransferMode file(FileMover mover) { return TransferMode(Kind::file, {}, std::move(mover)); }
        Kind kind() const noexcept { return kind_; }
        const DataWriter& writer() const noexcept { return writer_; }
        const FileMover& mover() const noexcept { return mover_; }

    private:
        TransferMode(Kind kind, DataWriter writer, FileMover mover)
            : kind_(kind), writer_(std::move(writer)), mover_(std::move(mover)) {}
        Kind kind_;
        DataWriter writer_;
        FileMover mover_;
    };

    struct Descriptor {
        std::string description;
        std::string remoteURL;
        std::filesystem::path destinationURL;
        // By default an existing destination is reused without a download.
        bool skipIfExists = true;
        // The default is buffered data written with the one-step replacing writer.
        TransferMode transferMode = TransferMode::data(defaultDataWriter);
    };

    // Both replace the destination in one step: a reader sees the old file or the whole new one.
    static const DataWriter defaultDataWriter;
    static const FileMover defaultFileMover;

    // Returns the destination path after it has been written or found. It throws on an offline
    // network, a bad status, HTML content or a file error.
    static std::filesystem::path ensure(const Descriptor& descriptor, platform::net::Session& session,
                                        const AppLogger& logger, std::stop_token stop = {});
    // A body over maxBytes is a transfer error, before more of it is held in memory.
    static std::string fetchData(const std::string& url, const std::string& description, platform::net::Session& session,
                                 const AppLogger& logger, std::stop_token stop = {},
                                 std::size_t maxBytes = platform::net::Session::kDefaultMaxBodyBytes);
};

}  // namespace vocalith
