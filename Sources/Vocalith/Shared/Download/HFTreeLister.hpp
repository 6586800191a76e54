#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Net/Response.hpp"
#include "Platform/Net/Session.hpp"
#include "Platform/Net/Url.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/RemoteFile.hpp"

namespace vocalith {

// Lists the files of a hub repository at a revision, following pages and the folders a caller admits.
class HFTreeLister {
public:
    HFTreeLister() = delete;

    using IncludePredicate = std::function<bool(const std::string& path, bool isDirectory)>;
    struct FetchResult {
        std::string body;
        platform::net::Response response;
    };
    // One GET of the address.
    using FetchFunction = std::function<FetchResult(const platform::net::Url& url)>;

    // Folders nested deeper than this below the starting folder make the listing fail.
    static constexpr int maxFolderDepth = 32;
    // Pages of one folder beyond this make the listing fail.
    static constexpr int maxPagesPerFolder = 10000;
    // Folders one listing enters, all levels together; one more makes it fail.
    static constexpr int maxFolders = 10000;
    // Pages one listing fetches, and files it gathers, all folders together; one more makes it fail.
    static constexpr int maxPages = 20000;
    static constexpr int maxListedFiles = 100000;
    // The largest body `fetch` reads for one page.
    static constexpr std::size_t maxPageBytes = std::size_t{8} << 20;

    static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                            const std::string& startingAt, const IncludePredicate& include,
                                            const FetchFunction& fetch);

    // Every call of one fetch function shares one deadline, `timeLimit` seconds from its first call:
    // a listing that takes longer (endless pages, a page that trickles in) fails with a
    // DownloadError::downloadFailed that says so. A page that brings fewer than `minStallBytes` in a
    // window of `stallWindow` seconds before it ends fails the same way at once, as a file body would
    // (either < 1 or <= 0 turns this off).
    static constexpr double defaultTimeLimit = 300;
    static FetchFunction fetch(platform::net::Session& session, std::stop_token stop = {},
                               double timeLimit = defaultTimeLimit,
                               std::int64_t minStallBytes = DownloadConfig::defaults().minStallBytes,
                               double stallWindow = DownloadConfig::defaults().stallWindow);
};

}  // namespace vocalith
