/*
 * Tests how KokoroAneResourceDownloader fetches G2P assets from a local test hub into the cache
 * folders. Required Mandarin tables and Japanese dictionary files throw on failure and keep files
 * that arrived before it. Later calls fetch only what is missing or fails its check. The optional
 * Mandarin Jieba HMM and g2pW data return nullopt instead of throwing. The multilingual G2P
 * bundles are refetched whole when a file is missing, decoder first, and UndeletableFile shows
 * that a rejected cached file which cannot be deleted fails the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "KokoroAneHubFixture.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/Japanese/JapaneseTestDictionary.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Downloader = KokoroAneResourceDownloader;

class KokoroG2PAssetTest : public KokoroHubFixture {
protected:
    const fs::path zh = temp / "models/kokoro-82m-coreml/ANE-zh";
    const fs::path ja = temp / "models/kokoro-82m-coreml/ANE-ja";
};

// Only pinyin_phrases.bin is served, so the second table gets a 404; the error names that table
// and the first stays on disk. The retry then fetches pinyin_single.bin alone, and a third call
// finds both and makes no request.
TEST_F(KokoroG2PAssetTest, MandarinTablesFailOnABadAnswerAndKeepWhatArrived) {
    hub.addFile(kokoroRepo, "ANE-zh/assets/pinyin_phrases.bin", "phrases");
    try {
        Downloader::ensureMandarinG2P(zh);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.assetDescription(), "Mandarin G2P asset pinyin_single.bin");
        EXPECT_EQ(error.statusCode(), 404);
    }
    EXPECT_EQ(quillet::test::readFile(zh / "g2p/pinyin_phrases.bin"), "phrases");

    hub.addFile(kokoroRepo, "ANE-zh/assets/pinyin_single.bin", "single");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinG2P(zh), zh / "g2p");
    EXPECT_EQ(hub.requests().size(), 1u);  // only the missing table
    hub.clearRequests();
    Downloader::ensureMandarinG2P(zh);
    EXPECT_TRUE(hub.requests().empty());
}

// The optional Mandarin data never fails its caller: the front-end runs without it.
TEST_F(KokoroG2PAssetTest, OptionalMandarinDataIsSoftFailure) {
    // Jieba HMM data comes as three tables: while any of them is unavailable the call returns
    // nullopt, and once all three are served it returns the g2p folder.
    hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_start.bin", "s");
    hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_emit.bin", "e");
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), std::nullopt);  // trans is missing
    hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_trans.bin", "t");
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(zh), zh / "g2p");

    // Text files present but no compiled g2pW model: nothing, and no request.
    quillet::test::writeFile(zh / "g2pw/vocab.txt", "v");
    quillet::test::writeFile(zh / "g2pw/POLYPHONIC_CHARS.txt", "p");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), std::nullopt);
    EXPECT_TRUE(hub.requests().empty());
    // Once a compiled bundle with flexible shapes sits beside the text files, the g2pw folder is
    // returned.
    writeBundle(zh / "g2pw/g2pw.mlmodelc", true);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(zh), zh / "g2pw");

    // Points the registry away from the hub, so nothing can be fetched into a fresh folder; both
    // optional lookups still return nullopt instead of throwing.
    quillet::test::ScopedEnv nowhere{"REGISTRY_URL", "http://127.0.0.1:9"};
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(temp / "elsewhere"), std::nullopt);
    EXPECT_EQ(Downloader::ensureMandarinG2pw(temp / "elsewhere"), std::nullopt);
}

// Marks a file immutable (or, for a user whom file modes bind, its folder read-only) while alive.
class UndeletableFile {
public:
    // A non-root user needs write permission on the folder to unlink a file in it, so dropping
    // that permission is enough. Root ignores modes, so the file gets the immutable attribute
    // instead; if the filesystem refuses it, active() stays false and the test skips.
    explicit UndeletableFile(const fs::path& file) : file_(file) {
        if (::geteuid() != 0) {
            fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            mode_ = true;
            return;
        }
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    // Undoes whichever guard the constructor set: the owner gets full rights on the folder back,
    // and the immutable flag is cleared so the file can be removed later.
    ~UndeletableFile() {
        if (mode_) fs::permissions(file_.parent_path(), fs::perms::owner_all);
        if (!immutable_) return;
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    bool active() const { return mode_ || immutable_; }

private:
    fs::path file_;
    bool mode_ = false;
    bool immutable_ = false;
};

class KokoroJapaneseAssetTest : public KokoroG2PAssetTest {
protected:
    // Builds a good dictionary in temp/good and serves each of its five files from the hub, so
    // downloads return valid content unless a fault overrides it.
    void SetUp() override {
        japanese_test::writeFrontEndDictionary(temp / "good");
        quillet::test::writeFile(temp / "good/ja_words.txt", "学校\n");
        for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"})
            hub.addFile(kokoroRepo, std::string("ANE-ja/assets/") + name, quillet::test::readFile(temp / "good" / name));
    }
};

// Four cached files pass the check and matrix.bin does not, so the call replaces matrix.bin with
// the served copy and makes exactly one request, for that file.
TEST_F(KokoroJapaneseAssetTest, CachedFilesAreCheckedAndBadOnesReplaced) {
    fs::create_directories(ja / "g2p");
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "ja_words.txt"})
        fs::copy_file(temp / "good" / name, ja / "g2p" / name);
    quillet::test::writeFile(ja / "g2p/matrix.bin", "bad");
    EXPECT_EQ(Downloader::ensureJapaneseG2P(ja), ja / "g2p");
    EXPECT_EQ(quillet::test::readFile(ja / "g2p/matrix.bin"), quillet::test::readFile(temp / "good/matrix.bin"));
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].path, TestHub::resolvePath(kokoroRepo, "main", "ANE-ja/assets/matrix.bin"));
}

// A fresh answer that is no dictionary file must not be cached as one.
TEST_F(KokoroJapaneseAssetTest, AFreshFileThatFailsTheCheckIsNotKept) {
    // The fault swaps matrix.bin's body for four bytes that fail the dictionary check; a second
    // call then completes the set and leaves matrix.bin in place.
    hub.addFault(TestHub::resolvePath(kokoroRepo, "main", "ANE-ja/assets/matrix.bin"),
                 TestHub::Fault{.bodyOverride = std::string("\x02\x00\x02\x00", 4)});
    EXPECT_THAT(failureText([&] { Downloader::ensureJapaneseG2P(ja); }), ::testing::HasSubstr("matrix.bin"));
    EXPECT_FALSE(fs::exists(ja / "g2p/matrix.bin"));
    EXPECT_TRUE(fs::exists(ja / "g2p/char.bin"));  // fetched before it, and sound
    EXPECT_EQ(Downloader::ensureJapaneseG2P(ja), ja / "g2p");
    EXPECT_TRUE(fs::exists(ja / "g2p/matrix.bin"));
}

// A rejected file that cannot be deleted would be skipped by the download and reported as good.
TEST_F(KokoroJapaneseAssetTest, ARejectedFileThatCannotBeDeletedFailsTheCall) {
    // The bad unk.dic fails the check but cannot be deleted, so the call throws a filesystem error
    // and never requests a replacement.
    const fs::path bad = ja / "g2p/unk.dic";
    quillet::test::writeFile(bad, "bad");
    UndeletableFile guard(bad);
    if (!guard.active()) GTEST_SKIP() << "cannot make a file undeletable here";
    EXPECT_THROW(Downloader::ensureJapaneseG2P(ja), fs::filesystem_error);
    EXPECT_TRUE(hub.requestsFor(TestHub::resolvePath(kokoroRepo, "main", "ANE-ja/assets/unk.dic")).empty());
}

// These bundles are served from Repo::kokoro, not the ANE repository. The cached encoder lacks
// model.pt and the decoder is absent, so both are fetched, the encoder in full even though its
// model.json is present.
TEST_F(KokoroG2PAssetTest, MultilingualBundlesAreFetchedWholeWhenIncomplete) {
    const std::string repo = Repo::kokoro.remotePath();
    for (const char* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        hub.addFile(repo, std::string(bundle) + "/model.json", "{}");
        hub.addFile(repo, std::string(bundle) + "/model.pt", "pt");
    }
    writeBundle(models / "kokoro/MultilingualG2PEncoder.mlmodelc", true);
    fs::remove(models / "kokoro/MultilingualG2PEncoder.mlmodelc/model.pt");
    Downloader::ensureMultilingualG2PAssets(models);
    for (const char* bundle : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
        EXPECT_TRUE(fs::exists(models / "kokoro" / bundle / "model.pt")) << bundle;
    // The decoder is fetched before the encoder.
    std::vector<std::string> order;
    // Collapses consecutive requests for one bundle into a single entry, giving the order in which
    // the bundles were fetched.
    for (const auto& request : hub.requests())
        for (const char* bundle : {"MultilingualG2PEncoder", "MultilingualG2PDecoder"})
            if (request.path.find(bundle) != std::string::npos && (order.empty() || order.back() != bundle))
                order.push_back(bundle);
    EXPECT_EQ(order, (std::vector<std::string>{"MultilingualG2PDecoder", "MultilingualG2PEncoder"}));

    // With both bundles complete, a repeat call makes no requests.
    hub.clearRequests();
    Downloader::ensureMultilingualG2PAssets(models);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith
