/*
 * Downloads one remote file into a cache path. In data mode the whole body is buffered and handed
 * to the descriptor's DataWriter. In file mode the body is streamed through FileSink into an
 * exclusive temporary sibling, and the FileMover then puts it in place. Both modes check the
 * status and reject HTML before the destination is touched. fetchData instead returns a capped
 * body in memory. Both functions refuse to run in offline mode.
 */
#include "Vocalith/Shared/AssetDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>

#include "Vocalith/Shared/AtomicFile.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {

namespace {

// An error page served with a success status must never be cached as the asset.
void rejectHTML(const platform::net::Response& response, std::string_view head, const std::string& description) {
    if (auto type = response.value("Content-Type")) {
        std::string value = *type;
        // Lower-cased so a header like "Text/HTML; charset=utf-8" still matches.
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (value.find("text/html") != std::string::npos) {
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + value);
        }
    }
    if (HFClient::looksLikeHTML(head)) {
        throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
    }
}

// Streams a body into a file; a write failure cancels the transfer.
struct FileSink : platform::net::TransferDelegate {
    // Opened and closed by ensure; the sink only writes to it.
    int fd = -1;
    std::shared_ptr<platform::net::TransferHandle> handle;
    int writeErrno = 0;
    bool success = false;

    void didStart(const std::shared_ptr<platform::net::TransferHandle>& h) override { handle = h; }
    Disposition didReceiveResponse(const platform::net::Response& response) override {
        // Only bodies of successful responses are written, so an error body never lands in the
        // temporary file.
        success = response.isSuccess();
        return Disposition::allow;
    }
    void didReceiveData(const char* bytes, std::size_t size) override {
        if (!success || writeErrno != 0) return;
        writeErrno = AtomicFile::writeAll(fd, std::string_view(bytes, size));
        // The first failing write stops the transfer. Its errno is kept for ensure to report.
        if (writeErrno != 0) handle->cancel();
    }
};

}  // namespace

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter = [](const std::string& bytes,
                                                                          const std::filesystem::path& destination) {
    AtomicFile::write(destination, bytes);
};

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const std::filesystem::path& temporary,
                                                                        const std::filesystem::path& destination) {
    AtomicFile::replace(temporary, destination);
};

std::filesystem::path AssetDownloader::ensure(const Descriptor& descriptor, platform::net::Session& session,
                                              const AppLogger& logger, std::stop_token stop) {
    const auto& destination = descriptor.destinationURL;
    // An existing file is returned without any request, even in offline mode.
    if (descriptor.skipIfExists && std::filesystem::exists(destination)) return destination;
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    logger.info("Downloading " + descriptor.description + "\u2026");

    platform::net::Request request(descriptor.remoteURL);
    if (descriptor.transferMode.kind() == TransferMode::Kind::data) {
        auto result = session.data(request, stop);
        if (!result.response.isSuccess()) throw Error::invalidResponse(descriptor.description, result.response.statusCode);
        // Only the first 512 bytes are checked for markup.
        rejectHTML(result.response, std::string_view(result.body).substr(0, 512), descriptor.description);
        descriptor.transferMode.writer()(result.body, destination);
    } else {
        auto temporary = AtomicFile::temporarySibling(destination);
        FileSink sink;
        // O_EXCL makes the open fail when the temporary already exists, instead of writing into a
        // file that is already there.
        sink.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (sink.fd < 0) {
            throw std::filesystem::filesystem_error("cannot create temporary file", temporary,
                                                    std::error_code(errno, std::generic_category()));
        }
        auto outcome = session.stream(request, sink, stop);
        ::close(sink.fd);
        // The temporary file goes away on every path except a successful move.
        struct Cleanup {
            // After a successful move the path is gone, so the removal fails quietly into
            // `ignored`.
            std::filesystem::path path;
            ~Cleanup() {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        } cleanup{temporary};
        // Checked before the transfer outcome, so the write failure is what the caller sees.
        if (sink.writeErrno != 0) {
            throw std::filesystem::filesystem_error("cannot write temporary file", temporary,
                                                    std::error_code(sink.writeErrno, std::generic_category()));
        }
        if (outcome.error) throw *outcome.error;
        // A transfer with neither an error nor a response is reported with status -1.
        if (!outcome.response) throw Error::invalidResponse(descriptor.description, -1);
        if (!outcome.response->isSuccess()) throw Error::invalidResponse(descriptor.description, outcome.response->statusCode);
        std::string head(512, '\0');
        {
            std::ifstream in(temporary, std::ios::binary);
            in.read(head.data(), static_cast<std::streamsize>(head.size()));
            // gcount trims the head when the file is shorter than 512 bytes.
            head.resize(static_cast<std::size_t>(in.gcount()));
        }
        rejectHTML(*outcome.response, head, descriptor.description);
        descriptor.transferMode.mover()(temporary, destination);
    }
    logger.info("Cached " + descriptor.description + " at " + destination.string());
    return destination;
}

std::string AssetDownloader::fetchData(const std::string& url, const std::string& description,
                                       platform::net::Session& session, const AppLogger& logger, std::stop_token stop,
                                       std::size_t maxBytes) {
    logger.debug("Fetching " + description + " from " + url);
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    // maxBytes is passed to the session. No HTML check is made on this path.
    auto result = session.data(platform::net::Request(url), stop, maxBytes);
    if (!result.response.isSuccess()) throw Error::invalidResponse(description, result.response.statusCode);
    return std::move(result.body);
}

}  // namespace vocalith
