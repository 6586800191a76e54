/*
 * Tests AssetDownloader::ensure and fetchData against an in-process TestHub, writing under a fresh
 * temporary folder. The fixture builds each Descriptor from a file name, a skip flag and a
 * TransferMode. The first two tests run once for each mode returned by modes(). One mode writes
 * fetched data out and the other moves a downloaded file into place, and both must create missing
 * folders, replace an existing file only with a good body, and keep the cached copy when the
 * answer is an error status or an HTML page. The other tests check that offline mode blocks every
 * request and that fetchData holds bodies to a byte cap.
 */
#include <gtest/gtest.h>

#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

using namespace vocalith;
using quillet::test::readFile;
using quillet::test::TestHub;
using quillet::test::writeFile;

namespace {

const std::string kRepo = "org/assets";

struct AssetTest : ::testing::Test {
    TestHub hub;
    quillet::test::TempDir dir;
    platform::net::Session session;
    AppLogger logger{"AssetDownloaderTests"};

    AssetDownloader::Descriptor descriptor(const std::string& file, bool skip, AssetDownloader::TransferMode mode) {
        return AssetDownloader::Descriptor{"lexicon " + file, hub.resolveURL(kRepo, file), dir / "nested/deeper" / file,
                                           skip, std::move(mode)};
    }
    // One writer mode and one mover mode, so the looped tests cover both ways a body reaches the
    // destination.
    static std::vector<AssetDownloader::TransferMode> modes() {
        return {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)};
    }
};

}  // namespace

TEST_F(AssetTest, FetchesIntoFreshFoldersAndReplacesExistingFiles) {
    hub.addFile(kRepo, "lex.json", "{\"new\": true}");
    for (const auto& mode : modes()) {
        auto d = descriptor("lex.json", false, mode);
        // Starts each mode with the nested folders absent, so the first ensure must create them.
        std::filesystem::remove_all(dir / "nested");
        EXPECT_EQ(AssetDownloader::ensure(d, session, logger), d.destinationURL);
        EXPECT_EQ(readFile(d.destinationURL), "{\"new\": true}");
        // With skip off, a second ensure must overwrite this stale content, not keep it because a
        // file is already there.
        writeFile(d.destinationURL, "old");
        AssetDownloader::ensure(d, session, logger);
        EXPECT_EQ(readFile(d.destinationURL), "{\"new\": true}");
        // Only the destination is left in its folder: no temporary files.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.destinationURL.parent_path()), {}), 1);
    }
}

TEST_F(AssetTest, PresentFileIsKeptWithoutARequest) {
    auto d = descriptor("lex.json", true, modes()[0]);
    std::filesystem::create_directories(d.destinationURL.parent_path());
    // With skip on, even an empty file counts as present, so no request may reach the hub.
    writeFile(d.destinationURL, "");
    AssetDownloader::ensure(d, session, logger);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AssetTest, ErrorsAndErrorPagesNeverReplaceTheCachedFile) {
    // The header declares a binary type while the body is an HTML page, so only a check of the
    // body's start can refuse it.
    hub.addFile(kRepo, "page.bin", "<!DOCTYPE html><html>Too many requests</html>", {.contentType = "application/octet-stream"});
    for (const auto& mode : modes()) {
        auto missing = descriptor("missing.bin", false, mode);
        std::filesystem::create_directories(missing.destinationURL.parent_path());
        writeFile(missing.destinationURL, "good");
        try {
            AssetDownloader::ensure(missing, session, logger);
            FAIL();
        } catch (const AssetDownloader::Error& e) {
            EXPECT_EQ(e.description(), "Unexpected response (status 404) while downloading lexicon missing.bin");
        }
        EXPECT_EQ(readFile(missing.destinationURL), "good");

        auto page = descriptor("page.bin", false, mode);
        writeFile(page.destinationURL, "good");
        EXPECT_THROW(AssetDownloader::ensure(page, session, logger), DownloadError);
        EXPECT_EQ(readFile(page.destinationURL), "good");

        // This time the hub answers with an HTML content type and status 200, which must also
        // leave the cached file as it was.
        hub.addFault(TestHub::resolvePath(kRepo, "main", "page.bin"), TestHub::Fault::htmlPage(200));
        EXPECT_THROW(AssetDownloader::ensure(page, session, logger), DownloadError);
        EXPECT_EQ(readFile(page.destinationURL), "good");
        // Exactly two entries remain, missing.bin and page.bin, so no failed attempt leaves a
        // temporary file behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(page.destinationURL.parent_path()), {}), 2);
    }
}

TEST_F(AssetTest, OfflineModeIsHonoured) {
    hub.addFile(kRepo, "lex.json", "{}");
    // Offline mode is a process-wide static. EXPECT_THROW does not abort the test, so the switch
    // back below always runs before later tests.
    HFClient::setOfflineMode(true);
    auto d = descriptor("lex.json", true, modes()[0]);
    EXPECT_THROW(AssetDownloader::ensure(d, session, logger), DownloadError);
    EXPECT_THROW(AssetDownloader::fetchData(d.remoteURL, "lexicon", session, logger), DownloadError);
    HFClient::setOfflineMode(false);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(AssetDownloader::fetchData(d.remoteURL, "lexicon", session, logger), "{}");
}

TEST_F(AssetTest, FetchedBodiesAreCapped) {
    hub.addFile(kRepo, "table.bin", std::string(4096, 't'));
    const auto d = descriptor("table.bin", true, modes()[0]);
    // A 4096-byte body passes a cap of 4096 but fails at 4095, so the cap is inclusive.
    EXPECT_EQ(AssetDownloader::fetchData(d.remoteURL, "table", session, logger, {}, 4096).size(), 4096u);
    EXPECT_ANY_THROW(AssetDownloader::fetchData(d.remoteURL, "table", session, logger, {}, 4095));
}
