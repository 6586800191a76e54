#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include "Platform/Net/UrlError.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/Shared/Download/HFTreeLister.hpp"

using namespace vocalith;
using quillet::test::ScopedEnv;
using quillet::test::TestHub;

namespace {

const std::string kListedRepo = "org/models";

struct ListerTest : ::testing::Test {
    TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    platform::net::Session session;

    std::vector<RemoteFile> list(const std::string& folder = "",
                                 HFTreeLister::IncludePredicate include = [](const std::string&, bool) { return true; }) {
        return HFTreeLister::listTree(kListedRepo, "main", folder, include, HFTreeLister::fetch(session));
    }

    static std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.path);
        return out;
    }

    // A listing answered by a fixed JSON text.
    void serve(const std::string& folder, std::string body, int status = 200) {
        hub.setRoute(TestHub::listingPath(kListedRepo, "main", folder), [body, status](const TestHub::RecordedRequest&) {
            return TestHub::RawResponse{status, body, "application/json", {}};
        });
    }
};

// Lists the whole repository through `fetch`, which must make the listing be refused as unbounded.
void expectListingRefused(const HFTreeLister::FetchFunction& fetch) {
    try {
        HFTreeLister::listTree(kListedRepo, "main", "", [](const std::string&, bool) { return true; }, fetch);
        ADD_FAILURE() << "unbounded listing accepted";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
}

}  // namespace

TEST_F(ListerTest, PagedListingDescendsIntoFoldersInPlace) {
    hub.addFile(kListedRepo, "a.json", "{}");
    hub.addFile(kListedRepo, "b/x.bin", "xx", {.lfs = true});
    hub.addFile(kListedRepo, "b/y/z.txt", "zzz", {.lfs = false});
    hub.addFile(kListedRepo, "c.txt", "c");
    hub.addFile(kListedRepo, "d.txt", "d");
    hub.setPageSize(2);
    ScopedEnv tokenSet("HF_TOKEN", "secret");

    auto files = list();
    EXPECT_EQ(paths(files), (std::vector<std::string>{"a.json", "b/x.bin", "b/y/z.txt", "c.txt", "d.txt"}));
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[1].size, 2);
    ASSERT_TRUE(files[1].contentID);
    EXPECT_EQ(files[1].contentID->kind(), RemoteFile::ContentID::Kind::lfsSHA256);
    ASSERT_TRUE(files[2].contentID);
    EXPECT_EQ(files[2].contentID->kind(), RemoteFile::ContentID::Kind::gitBlobSHA1);

    auto root = hub.requestsFor(TestHub::listingPath(kListedRepo, "main"));
    ASSERT_EQ(root.size(), 2u);  // entries a.json, b | c.txt, d.txt
    EXPECT_EQ(root[0].query, "");
    EXPECT_EQ(root[1].query, "cursor=2");
    EXPECT_EQ(root[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(root[1].header("Authorization"), "Bearer secret");

    // A refused folder is never requested.
    hub.clearRequests();
    auto flat = list("", [](const std::string&, bool isDirectory) { return !isDirectory; });
    EXPECT_EQ(paths(flat), (std::vector<std::string>{"a.json", "c.txt", "d.txt"}));
    EXPECT_TRUE(hub.requestsFor(TestHub::listingPath(kListedRepo, "main", "b")).empty());
}

TEST_F(ListerTest, EntryFieldsAndSkippedEntries) {
    serve("", R"([
        {"type": "file", "path": "lfs.bin", "size": 10, "lfs": {"oid": "aa"}, "oid": "git"},
        {"type": "file", "path": "null-lfs.bin", "size": 1.5, "lfs": null, "oid": "git"},
        {"type": "file", "path": "plain.txt", "size": 3.0, "oid": "bb"},
        {"type": "file", "path": "nosize.txt"},
        {"type": "symlink", "path": "s"},
        {"type": "file"},
        {"type": 3, "path": "t"},
        {"type": "file", "path": "../escape.bin", "size": 1},
        {"type": "file", "path": "/etc/passwd", "size": 1},
        {"type": "file", "path": "a/./b", "size": 1}
    ])");
    auto files = list();
    ASSERT_EQ(paths(files), (std::vector<std::string>{"lfs.bin", "null-lfs.bin", "plain.txt", "nosize.txt"}));
    EXPECT_EQ(files[0].contentID, RemoteFile::ContentID::lfsSHA256("aa"));
    EXPECT_EQ(files[1].contentID, std::nullopt);
    EXPECT_EQ(files[1].size, -1);
    EXPECT_EQ(files[2].contentID, RemoteFile::ContentID::gitBlobSHA1("bb"));
    EXPECT_EQ(files[2].size, 3);
    EXPECT_EQ(files[3].size, -1);
}

TEST_F(ListerTest, RepeatedCursorStopsWithTheFilesGathered) {
    std::string self = hub.baseURL() + TestHub::listingPath(kListedRepo, "main");
    hub.setRoute(TestHub::listingPath(kListedRepo, "main"), [self](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, R"([{"type":"file","path":"f.bin","size":1}])", "application/json",
                                    {{"Link", "<" + self + ">; rel=\"next\""}}};
    });
    quillet::test::CaptureFd err;
    auto files = list();
    std::string log = err.finish();
    EXPECT_EQ(paths(files), (std::vector<std::string>{"f.bin"}));
    EXPECT_NE(log.find("Pagination cursor for repo root repeats " + self + "; stopping after 1 page(s)."), std::string::npos)
        << log;
}

TEST_F(ListerTest, RefusalsBecomeDownloadErrors) {
    auto kindOf = [&](const std::string& folder) -> std::optional<DownloadError::Kind> {
        try {
            list(folder);
        } catch (const DownloadError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    hub.addFault(TestHub::listingPath(kListedRepo, "main", "rl"), TestHub::Fault::rateLimited(429, std::nullopt));
    serve("rl", "[]");
    try {
        list("rl");
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
        EXPECT_EQ(e.message(), "Rate limited while listing files in rl (HTTP 429)");
    }
    serve("json404", R"({"error": "Repository not found"})", 404);
    EXPECT_EQ(kindOf("json404"), DownloadError::Kind::invalidResponse);
    hub.addFault(TestHub::listingPath(kListedRepo, "main", "html"), TestHub::Fault::htmlPage(404));
    EXPECT_EQ(kindOf("html"), DownloadError::Kind::htmlErrorResponse);
    serve("object", R"({"files": []})");
    EXPECT_EQ(kindOf("object"), DownloadError::Kind::invalidResponse);
    serve("garbage", "not json");
    EXPECT_THROW(list("garbage"), nlohmann::json::parse_error);

    // An error answer whose body is no JSON (an error text, or nothing) is reported by its status.
    for (const auto& [folder, status, body] : {std::tuple{"oops", 500, "oops"}, std::tuple{"empty", 404, ""}}) {
        serve(folder, body, status);
        try {
            list(folder);
            ADD_FAILURE() << folder << ": error answer accepted";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
            EXPECT_EQ(e.description(), "Failed to download " + kListedRepo + "/" + folder + ": listing failed: HTTP " +
                                           std::to_string(status));
        }
    }

    // An error status is never a page, even with an array body.
    serve("err500", R"([{"type":"file","path":"err500/f","size":1}])", 500);
    try {
        list("err500");
        FAIL() << "error answer accepted as a page";
    } catch (const DownloadError& e) {
        ASSERT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        try {
            std::rethrow_exception(e.underlying());
        } catch (const DomainError& http) {
            EXPECT_EQ(http.domain(), "HTTP");
            EXPECT_EQ(http.code(), 500);
        }
    }
}

TEST_F(ListerTest, RateLimitOnALaterPageLosesTheWholeListing) {
    for (int i = 0; i < 4; ++i) hub.addFile(kListedRepo, "f" + std::to_string(i), "x");
    hub.setPageSize(2);
    // The second page is the first request with a query; fault it through a route on the same path.
    int calls = 0;
    std::string base = hub.baseURL() + TestHub::listingPath(kListedRepo, "main");
    hub.setRoute(TestHub::listingPath(kListedRepo, "main"), [&calls, base](const TestHub::RecordedRequest&) {
        if (calls++ == 0) {
            return TestHub::RawResponse{200, R"([{"type":"file","path":"f0","size":1}])", "application/json",
                                        {{"Link", "<" + base + "?cursor=1>; rel=\"next\""}}};
        }
        return TestHub::RawResponse{429, "{}", "application/json", {}};
    });
    EXPECT_THROW(list(), DownloadError);
}

TEST_F(ListerTest, FolderLoopsAndDepthAreBounded) {
    // A folder that lists itself, and one that lists its parent.
    serve("", R"([{"type":"directory","path":"loop"},{"type":"file","path":"top.bin","size":1}])");
    serve("loop", R"([{"type":"directory","path":"loop"},{"type":"directory","path":"other"},{"type":"file","path":"loop/f","size":1}])");
    EXPECT_EQ(paths(list()), (std::vector<std::string>{"loop/f", "top.bin"}));

    // Endless distinct nesting: every folder names a child one level deeper.
    TestHub deep;
    ScopedEnv deepRegistry("REGISTRY_URL", deep.baseURL());
    std::string prefix = TestHub::listingPath(kListedRepo, "main");
    std::string folder;
    for (int level = 0; level <= HFTreeLister::maxFolderDepth + 1; ++level) {
        std::string child = folder.empty() ? "d" : folder + "/d";
        std::string body = "[{\"type\":\"directory\",\"path\":\"" + child + "\"}]";
        deep.setRoute(TestHub::listingPath(kListedRepo, "main", folder), [body](const TestHub::RecordedRequest&) {
            return TestHub::RawResponse{200, body, "application/json", {}};
        });
        folder = child;
    }
    try {
        list();
        FAIL() << "unbounded nesting accepted";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_LE(deep.requests().size(), static_cast<std::size_t>(HFTreeLister::maxFolderDepth + 1));
}

TEST_F(ListerTest, FoldersOneListingVisitsAreBounded) {
    // Wide rather than deep: the root and each of its folders name 200 folders, 40,200 in all.
    int fetches = 0;
    const std::string root = TestHub::listingPath(kListedRepo, "main");
    auto fetch = [&](const platform::net::Url& url) {
        ++fetches;
        const std::string folder = url.path().size() > root.size() ? url.path().substr(root.size() + 1) : "";
        nlohmann::json entries = nlohmann::json::array();
        if (std::count(folder.begin(), folder.end(), '/') == 0) {
            for (int i = 0; i < 200; ++i) {
                const std::string child = (folder.empty() ? "" : folder + "/") + "d" + std::to_string(i);
                entries.push_back({{"type", "directory"}, {"path", child}});
            }
        }
        platform::net::Response response;
        response.statusCode = 200;
        return HFTreeLister::FetchResult{entries.dump(), response};
    };
    expectListingRefused(fetch);
    EXPECT_LE(fetches, HFTreeLister::maxFolders + 1);
}

TEST_F(ListerTest, PagesAndFilesOneListingGathersAreBounded) {
    // Within the bounds of folders and of pages per folder, a hub can still make a listing fetch and keep
    // without end: many folders of many pages, or pages full of files.
    struct Case {
        std::string name;
        int folders;        // below the root
        int pagesPerFolder;
        int filesPerPage;
        int mostFetches;
    };
    const std::vector<Case> cases = {
        {"pages", 5, 5000, 0, HFTreeLister::maxPages + 1},
        {"files", 0, 500, 1000, HFTreeLister::maxListedFiles / 1000 + 1},
    };
    const std::string root = TestHub::listingPath(kListedRepo, "main");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fetches = 0;
        auto fetch = [&](const platform::net::Url& url) {
            ++fetches;
            const std::string folder = url.path().size() > root.size() ? url.path().substr(root.size() + 1) : "";
            const int page = url.query() ? std::stoi(url.query()->substr(std::string("cursor=").size())) : 0;
            nlohmann::json entries = nlohmann::json::array();
            platform::net::Response response;
            response.statusCode = 200;
            if (folder.empty() && page == 0) {
                for (int i = 0; i < c.folders; ++i) entries.push_back({{"type", "directory"}, {"path", "d" + std::to_string(i)}});
            }
            if (!folder.empty() || c.folders == 0) {
                for (int i = 0; i < c.filesPerPage; ++i) {
                    const std::string name = std::to_string(page) + "-" + std::to_string(i) + ".bin";
                    entries.push_back({{"type", "file"}, {"path", folder.empty() ? name : folder + "/" + name}, {"size", 1}});
                }
                if (page + 1 < c.pagesPerFolder) {
                    response.headers.add("Link", "<" + root + (folder.empty() ? "" : "/" + folder) +
                                                     "?cursor=" + std::to_string(page + 1) + ">; rel=\"next\"");
                }
            }
            return HFTreeLister::FetchResult{entries.dump(), response};
        };
        expectListingRefused(fetch);
        EXPECT_LE(fetches, c.mostFetches);
    }
}

// Pages that never end, or one that trickles in: the listing as a whole has a time limit.
TEST_F(ListerTest, AListingThatTakesTooLongFailsSayingSo) {
    const std::string root = TestHub::listingPath(kListedRepo, "main");
    hub.setRoute(root, [&](const TestHub::RecordedRequest& request) {
        const int page = request.query.empty() ? 0 : std::stoi(request.query.substr(std::string("cursor=").size()));
        const std::string next = hub.baseURL() + root + "?cursor=" + std::to_string(page + 1);
        return TestHub::RawResponse{200, "[]", "application/json", {{"Link", "<" + next + ">; rel=\"next\""}}};
    });
    hub.setRoute(TestHub::listingPath(kListedRepo, "main", "slow"), [](const TestHub::RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return TestHub::RawResponse{200, "[]", "application/json", {}};
    });
    for (const std::string folder : {"", "slow"}) {
        SCOPED_TRACE(folder);
        try {
            HFTreeLister::listTree(kListedRepo, "main", folder, [](const std::string&, bool) { return true; },
                                   HFTreeLister::fetch(session, {}, 0.5));
            ADD_FAILURE() << "the listing went on";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
            EXPECT_NE(e.description().find("the listing took longer than 0.5 s"), std::string::npos) << e.description();
        }
    }
    EXPECT_LT(hub.requestsFor(root).size(), std::size_t(HFTreeLister::maxPagesPerFolder));
}

// A page that goes silent or trickles is cut at the downloads' stall window, long before the listing's
// time limit; a page that keeps the rate is read whole.
TEST_F(ListerTest, AListingPageThatStallsIsCutAtTheStallWindow) {
    for (int i = 0; i < 40; ++i) hub.addFile(kListedRepo, "file-" + std::to_string(i) + ".bin", "x");
    const std::string root = TestHub::listingPath(kListedRepo, "main");
    for (const auto& fault : {TestHub::Fault::stall(10), TestHub::Fault::slow(40)}) {
        hub.addFault(root, fault);
        try {
            HFTreeLister::listTree(kListedRepo, "main", "", [](const std::string&, bool) { return true; },
                                   HFTreeLister::fetch(session, {}, 60, 1000, 0.3));
            ADD_FAILURE() << "the listing waited for the page";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
            EXPECT_NE(e.description().find("the listing stalled (fewer than 1000 bytes in 0.3 s)"), std::string::npos)
                << e.description();
        }
    }
    hub.addFault(root, TestHub::Fault::slow(1 << 20));
    EXPECT_EQ(HFTreeLister::listTree(kListedRepo, "main", "", [](const std::string&, bool) { return true; },
                                     HFTreeLister::fetch(session, {}, 60, 100, 5))
                  .size(),
              40u);
}

TEST_F(ListerTest, APageTooLargeForAListingIsRefused) {
    // A real page is well under a mebibyte; parsed, a huge one would take many times its size in memory.
    std::string body = "[";
    while (body.size() <= HFTreeLister::maxPageBytes) body += "{},";
    body += "{}]";
    serve("", body);
    EXPECT_THROW(list(), platform::net::UrlError);
}

TEST_F(ListerTest, TokenGoesOnlyToTheHubsOwnOrigin) {
    TestHub elsewhere;
    elsewhere.setRoute("/page2", [](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, R"([{"type":"file","path":"far.bin","size":1}])", "application/json", {}};
    });
    const std::string link = "<" + elsewhere.baseURL() + "/page2>; rel=\"next\"";
    hub.setRoute(TestHub::listingPath(kListedRepo, "main"), [link](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, R"([{"type":"file","path":"near.bin","size":1}])", "application/json",
                                    {{"Link", link}}};
    });
    ScopedEnv tokenSet("HF_TOKEN", "secret");
    EXPECT_EQ(paths(list()), (std::vector<std::string>{"near.bin", "far.bin"}));
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].header("Authorization"), "Bearer secret");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

TEST_F(ListerTest, OfflineModeSendsNothing) {
    HFClient::setOfflineMode(true);
    try {
        list();
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "listTree(/api/models/org/models/tree/main)");
    }
    HFClient::setOfflineMode(false);
    EXPECT_TRUE(hub.requests().empty());
}

// The shared session reads the proxy variables once, when it is first built: the test runs in a process
// of its own (the program started again for this test alone), so that it builds that session whatever the
// other tests of the program did before it.
TEST(HubSession, ProxyVariablesApplyToTheSharedSession) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestHub proxy;
    proxy.addFile("org/models", "f.bin", "through the proxy");
    ScopedEnv httpProxy("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ScopedEnv httpsProxy("https_proxy", "http://127.0.0.1");  // no port: ignored with a warning
    ScopedEnv registry("REGISTRY_URL", "http://hub.invalid");
    EXPECT_EXIT(
        {
            quillet::test::CaptureFd err;
            auto files = HFTreeLister::listTree("org/models", "main", "", [](const std::string&, bool) { return true; },
                                                HFTreeLister::fetch(HFClient::session()));
            const std::string log = err.finish();
            const auto seen = proxy.requests();
            const bool viaProxy = files.size() == 1 && files[0].path == "f.bin" && seen.size() == 1 &&
                                  seen[0].target == "http://hub.invalid/api/models/org/models/tree/main";
            const bool warned = log.find("Invalid HTTPS proxy URL: http://127.0.0.1") != std::string::npos;
            std::fprintf(stderr, "listed through the proxy: %d, warning: %d\n%s", viaProxy, warned, log.c_str());
            std::exit(viaProxy && warned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}
