/*
 * Drives ModelHub downloads against a local TestHub whose routes, files and faults each test sets
 * up, then checks the error, the request counts and the files left in a temporary folder. The
 * fixture points REGISTRY_URL at the hub, clears HF_TOKEN, turns offline mode off and records
 * sleeps so retries do not wait. Cases cover the listing caps on file count and total bytes, a
 * stalling listing, the byte cap for a file of unknown size, dangling links and over-long names,
 * digest mismatches, and a listing that names one file twice.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "TransferTestSupport.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using quillet::test::downloadError;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

namespace {

const std::string kVoices = "vocalith/kokoro-82m";
const std::string kFsmn = "vocalith/fsmn-vad-coreml";

struct RepositoryDownloadTest : ::testing::Test {
    TestHub hub;
    // Each fixture instance gets its own hub; the environment is restored when the fixture ends.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir dir;
    quillet::test::RecordingSleeper sleeper;

    // Offline mode is global state, so each test starts with it off whatever an earlier test left.
    void SetUp() override { ModelHub::setOfflineMode(false); }

    // The "voices" folder of the voice repository lists exactly these entries.
    void listVoices(std::string entries) {
        // Replaces the hub's folder listing with a raw JSON body, so tests can list sizes or
        // duplicates the stored files do not have.
        hub.setRoute(TestHub::listingPath(kVoices, "main", "voices"),
                     [entries](const TestHub::RecordedRequest&) {
                         return TestHub::RawResponse{200, entries, "application/json", {}};
                     });
    }

    // Counts requests for file bodies (paths with "/resolve/"), which lets a test prove that no
    // transfer began.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }
};

// Builds one JSON listing entry and leaves out the size field when size is nullopt.
std::string fileEntry(const std::string& path, std::optional<std::string> size) {
    return R"({"type":"file","path":")" + path + "\"" + (size ? ",\"size\":" + *size : "") + "}";
}

}  // namespace

TEST_F(RepositoryDownloadTest, ListingsPastTheCapsAreRefusedBeforeAnyTransfer) {
    struct Case {
        std::string name;
        std::string entries;
        int maxFiles;
        std::int64_t maxTotalBytes;
        std::string reason;
    };
    // Two entries of this size plus 3 overflow a signed 64-bit sum, and the expected message shows
    // the total saturated at this value.
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    const DownloadConfig defaults = DownloadConfig::defaults();
    const std::vector<Case> cases = {
        {"files",
         "[" + fileEntry("voices/a.bin", "1") + "," + fileEntry("voices/b.bin", "1") + "," +
             fileEntry("voices/c.bin", "1") + "]",
         2, defaults.maxTotalBytes, "the listing names 3 files, more than the 2 one download may bring in"},
        {"bytes", "[" + fileEntry("voices/a.bin", "600") + "," + fileEntry("voices/b.bin", "600") + "]",
         defaults.maxFiles, 1000,
         "the listed files hold 1200 bytes, more than the 1000 one download may bring in"},
        // Sizes whose sum wraps around to 1 byte in 64-bit arithmetic.
        {"wrapping",
         "[" + fileEntry("voices/a.bin", max) + "," + fileEntry("voices/b.bin", max) + "," +
             fileEntry("voices/c.bin", "3") + "]",
         defaults.maxFiles, defaults.maxTotalBytes,
         "the listed files hold " + max + " bytes, more than the " + std::to_string(defaults.maxTotalBytes) +
             " one download may bring in"},
    };
    // The same fixture hub and folder serve every case; listVoices replaces the route each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listVoices(c.entries);
        DownloadConfig config = defaults;
        config.maxFiles = c.maxFiles;
        config.maxTotalBytes = c.maxTotalBytes;
        DownloadError error = downloadError(
            [&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", dir.path(), config); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_EQ(error.description(), "Failed to download kokoro/voices: " + c.reason);
        // The cap must be checked on the listing alone, before any body is requested.
        EXPECT_EQ(fileRequests(), 0u);
    }

    // The repository form counts the same way.
    for (const char* file : {"model.json", "model.pt", "weights/a.bin"})
        hub.addFile(kFsmn, std::string("FsmnVad.mlmodelc/") + file, "x");
    DownloadConfig config = defaults;
    config.maxFiles = 2;
    DownloadError error =
        downloadError([&] { ModelHub::download(Repo::fsmnVad, dir.path(), std::nullopt, {}, config); });
    EXPECT_EQ(
        error.description(),
        "Failed to download fsmn-vad: the listing names 3 files, more than the 2 one download may bring in");
    EXPECT_EQ(fileRequests(), 0u);
}

// The listing keeps the download's stall rule: a page that goes silent ends the download at the window.
TEST_F(RepositoryDownloadTest, AListingThatStallsEndsAtTheStallWindow) {
    for (const char* file : {"model.json", "model.pt"})
        hub.addFile(kFsmn, std::string("FsmnVad.mlmodelc/") + file, "x");
    // The listing page stalls for 5 seconds, well past the 0.3 s window, so only the stall rule
    // can end it.
    hub.addFault(TestHub::listingPath(kFsmn, "main"), TestHub::Fault::stall(5));
    DownloadConfig config = DownloadConfig::defaults();
    config.stallWindow = 0.3;
    config.minStallBytes = 1000;
    // A generous listing time limit makes sure the stall rule, not the overall limit, ends the
    // listing.
    config.listingTimeLimit = 60;
    DownloadError error =
        downloadError([&] { ModelHub::download(Repo::fsmnVad, dir.path(), std::nullopt, {}, config); });
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_NE(error.description().find("the listing stalled (fewer than 1000 bytes in 0.3 s)"),
              std::string::npos)
        << error.description();
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(RepositoryDownloadTest, AFileOfUnknownSizeGetsWhatIsLeftOfTheByteCap) {
    hub.addFile(kVoices, "voices/a.bin", std::string(1000, 'a'));
    hub.addFile(kVoices, "voices/b.bin", "b");
    // a.bin has a known size of 1000, while b.bin has no size, so it may use only what the cap
    // leaves after a.bin.
    listVoices("[" + fileEntry("voices/a.bin", "1000") + "," + fileEntry("voices/b.bin", std::nullopt) + "]");
    TestHub::Fault endless = TestHub::Fault::endlessBody();
    endless.bytesPerSecond = 5 << 20;  // if it is never cut off, the guard below ends it within 150 MB
    // The endless body answers the first four requests for b.bin, enough to cover any retries.
    hub.addFault(TestHub::resolvePath(kVoices, "main", "voices/b.bin"), endless, 4);
    DownloadConfig config = DownloadConfig::defaults();
    config.maxTotalBytes = 1 << 20;
    // One file at a time makes a.bin finish before b.bin starts.
    config.maxConcurrentFiles = 1;

    std::stop_source guard;
    // The watchdog stops the download after about thirty seconds if the cap never cuts it off.
    std::thread timer([&] {
        // Thirty seconds, so that a busy machine cannot run the guard out before the cap is reached.
        for (int i = 0; i < 3000 && !guard.stop_requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        guard.request_stop();
    });
    DownloadError error = downloadError([&] {
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", dir.path(), config, {}, {}, std::nullopt,
                                       guard.get_token());
    });
    // Stops the watchdog early once the download has returned.
    guard.request_stop();
    timer.join();
    EXPECT_EQ(error.kind(), DownloadError::Kind::downloadFailed);
    // 1048576 (1 << 20) minus the 1000 bytes of a.bin leaves 1047576.
    EXPECT_EQ(error.description(),
              "Failed to download voices/b.bin: the body passed the 1047576 bytes left of the 1048576 "
              "one download may bring in");
    EXPECT_EQ(hub.requestsFor(TestHub::resolvePath(kVoices, "main", "voices/b.bin")).size(), 1u)
        << "not retried";
    // Neither the final file nor its partial file may remain after the cap ends the body.
    EXPECT_FALSE(fs::exists(dir / "voices" / "b.bin"));
    EXPECT_FALSE(fs::exists(dir / "voices" / "b.bin.partial"));
}

TEST_F(RepositoryDownloadTest, OnlyAFileThatExistsCountsAsPresent) {
    hub.addFile(kVoices, "voices/link.bin", "fetched");
    // A 300-character name is longer than the file system allows for one name.
    const std::string longName(300, 'n');
    hub.addFile(kVoices, "voices/" + longName + ".bin", "long");
    fs::create_directories(dir / "voices");
    // The link points at a file that does not exist, so it dangles.
    fs::create_symlink("nowhere", dir / "voices" / "link.bin");

    // A name the file system cannot hold is an error, not a file that is already there.
    EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "voices", dir.path()), fs::filesystem_error);

    // A dangling link is no file: the download replaces it.
    ModelHub::downloadSubdirectory(
        Repo::kokoro, "voices", dir.path(), DownloadConfig::defaults(), {},
        [&](const std::string& path) { return path.find(longName) != std::string::npos; });
    EXPECT_FALSE(fs::is_symlink(dir / "voices" / "link.bin"));
    EXPECT_EQ(readFile(dir / "voices" / "link.bin"), "fetched");
}

// Weights are listed with their SHA-256, small files (descriptions, vocabularies, parameters) with their
// git blob id; either way a changed body of the right size is refused.
TEST_F(RepositoryDownloadTest, AFileWhoseDigestDiffersNeverReachesTheCache) {
    for (const bool lfs : {true, false}) {
        SCOPED_TRACE(lfs ? "large-file storage" : "git blob");
        TestHub caseHub;
        ScopedEnv caseRegistry{"REGISTRY_URL", caseHub.baseURL()};
        TempDir caseDir;
        const std::string path = lfs ? "voices/model.pt" : "voices/parameters.json";
        const std::string content = TestHub::patternBytes(0, 5000);
        // lfs chooses whether the hub lists the file with its SHA-256 or with its git blob id.
        caseHub.addFile(kVoices, path, content, {.lfs = lfs});
        std::string forged = content;
        // Flipping one bit keeps the size the same, so only the digest check can catch the change.
        forged[10] = static_cast<char>(forged[10] ^ 0x20);
        TestHub::Fault forgedBody;
        forgedBody.bodyOverride = forged;
        const std::string address = TestHub::resolvePath(kVoices, "main", path);
        // The forged body answers four requests, and the test expects all four attempts to be made
        // and refused.
        caseHub.addFault(address, forgedBody, 4);

        DownloadError error =
            downloadError([&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", caseDir.path()); });
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(error.reason().substr(0, 12), lfs ? "SHA-256 mism" : "git blob id ") << error.reason();
        EXPECT_EQ(caseHub.requestsFor(address).size(), 4u);
        EXPECT_FALSE(fs::exists(caseDir / path));
        EXPECT_FALSE(fs::exists(caseDir / (path + ".partial")));

        // With the faults used up, the hub serves the real body and the download succeeds.
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", caseDir.path());
        EXPECT_TRUE(readFile(caseDir / path) == content);
    }
}

TEST_F(RepositoryDownloadTest, AFileListedTwiceIsFetchedOnce) {
    // Pages that shift while they are read can name a file twice. Two transfers at once into the same
    // partial file would each truncate and rewrite it under the other.
    const std::string weights = TestHub::patternBytes(0, 20000);
    hub.addFile(kVoices, "voices/a.bin", weights);
    TestHub::Fault slow = TestHub::Fault::slow(100000);
    const std::string address = TestHub::resolvePath(kVoices, "main", "voices/a.bin");
    // The slow body applies to two requests, so a second transfer of the same file would overlap
    // the first.
    hub.addFault(address, slow, 2);
    listVoices("[" + fileEntry("voices/a.bin", "20000") + "," + fileEntry("voices/a.bin", "20000") + "]");
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", dir.path());
    // The duplicate entry must not cause a second request.
    EXPECT_EQ(hub.requestsFor(address).size(), 1u);
    EXPECT_TRUE(readFile(dir / "voices" / "a.bin") == weights);
}
