/*
 * Tests for KokoroAneResourceDownloader, run against the local hub from KokoroHubFixture. Each
 * test puts files on the hub, calls the downloader's static functions, and then checks both the
 * files on disk and the requests the hub recorded. Calling `clearRequests` before a repeat call
 * lets a test show that a cached result makes no request at all. Two helpers build a voice pack in
 * its binary form and in its JSON form, so the tests can check that a JSON pack converts to the
 * same bytes as a binary one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KokoroAneHubFixture.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Downloader = KokoroAneResourceDownloader;
using Variant = KokoroAneVariant;

// Builds 510 rows of 256 floats, which is 130560 values or 522240 bytes: the one size the
// downloader accepts for a binary pack. The bytes are the floats exactly as they sit in memory.
std::string binaryVoicePack(float value) {
    std::vector<float> values(510 * 256, value);
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// The JSON form: rows "1" to "510" of 256 numbers each.
std::string jsonVoicePack() {
    std::string row = "[";
    // Only the first column has no leading comma, so each row is a valid JSON array of 256 values
    // of 0.25.
    for (int c = 0; c < 256; ++c) row += (c ? ",0.25" : "0.25");
    row += "]";
    std::string json = "{";
    // Keys are the quoted strings "1" to "510". Every key after the first gets a leading comma.
    for (int r = 1; r <= 510; ++r) json += (r > 1 ? ",\"" : "\"") + std::to_string(r) + "\":" + row;
    return json + "}";
}

class KokoroDownloaderTest : public KokoroHubFixture {};

TEST_F(KokoroDownloaderTest, ModelsAreFetchedOnlyWhenARequiredFileIsMissing) {
    serveLegacyRepository(Repo::kokoroAne);
    // The English variant resolves to the folder named by Repo::kokoroAne under the models root.
    // The three names checked are a vocabulary file, the default voice and one file inside a
    // compiled model bundle.
    const fs::path folder = Downloader::ensureModels(Variant::english(), models);
    EXPECT_EQ(folder, models / Repo::kokoroAne.folderName());
    for (const char* name : {"vocab.json", "af_heart.bin", "KokoroTail_v2.mlmodelc/model.json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;

    // Spanish and French share the English folder and find it complete.
    hub.clearRequests();
    // These return the English folder without fetching anything, which shows that completeness is
    // judged by the files already on disk.
    EXPECT_EQ(Downloader::ensureModels(Variant::spanish(), models), folder);
    EXPECT_EQ(Downloader::ensureModels(Variant::french(), models), folder);
    EXPECT_TRUE(hub.requests().empty());

    // Removing a single required file is enough to make the next call download again.
    fs::remove(folder / "vocab.json");
    Downloader::ensureModels(Variant::english(), models);
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(hub.requests().empty());

    // Mandarin lives in a sibling folder and needs its g2pW bundle.
    serveLegacyRepository(Repo::kokoroAneZh);
    // Mandarin is served from its own repository listing and lands in "ANE-zh", beside the English
    // folder rather than inside it.
    const fs::path zh = Downloader::ensureModels(Variant::mandarin(), models);
    EXPECT_EQ(zh, folder.parent_path() / "ANE-zh");
    EXPECT_TRUE(fs::exists(zh / "g2pw/g2pw.mlmodelc/model.json"));
    EXPECT_TRUE(fs::exists(zh / "voices/zf_001.bin"));
}

TEST_F(KokoroDownloaderTest, VoicePacksComeInBinaryOrConvertedFromJSON) {
    const fs::path english = models / Repo::kokoroAne.folderName();
    const fs::path mandarin = models / Repo::kokoroAneZh.folderName();
    // The binary packs are 522240 bytes. The "short" bodies are the wrong size, so for af_bella
    // the downloader falls back to the JSON file under "voices/".
    hub.addFile(kokoroRepo, "ANE/af_heart.bin", binaryVoicePack(0.5f));
    hub.addFile(kokoroRepo, "ANE-zh/voices/zf_001.bin", binaryVoicePack(0.5f));
    hub.addFile(kokoroRepo, "ANE/af_bella.bin", "short");  // the wrong size: the JSON form is used
    hub.addFile(kokoroRepo, "voices/af_bella.json", jsonVoicePack());
    hub.addFile(kokoroRepo, "ANE-zh/voices/zf_002.bin", "short");
    hub.addFile(kokoroRepo, "voices/zf_002.json", jsonVoicePack());

    EXPECT_EQ(Downloader::ensureVoicePack("af_heart", english, Variant::english()), english / "af_heart.bin");
    EXPECT_EQ(Downloader::ensureVoicePack("zf_001", mandarin, Variant::mandarin()), mandarin / "voices/zf_001.bin");
    const fs::path bella = Downloader::ensureVoicePack("af_bella", english, Variant::english());
    // 522240 = 510 × 256 × 4. The JSON rows of 0.25 are written out as the same float bytes that
    // `binaryVoicePack(0.25f)` builds.
    EXPECT_EQ(fs::file_size(bella), 522240u);
    EXPECT_EQ(quillet::test::readFile(bella), binaryVoicePack(0.25f));

    // Mandarin has no JSON form: a short binary answer means the voice is not there.
    const std::string missing = failureText([&] { Downloader::ensureVoicePack("zf_002", mandarin, Variant::mandarin()); });
    // `rfind` with position 0 tests that the string starts with this text. Only the first name in
    // the list of available voices is pinned; the rest of the message is not checked.
    EXPECT_EQ(missing.rfind("KokoroAne voice 'zf_002' is not available for the mandarin variant. Available: af_maple, ", 0), 0u)
        << missing;
    // A refused pack leaves no file behind, so a later call cannot take it for a cached pack.
    EXPECT_FALSE(fs::exists(mandarin / "voices/zf_002.bin"));

    // A cached pack of the right size is used as it is.
    hub.clearRequests();
    Downloader::ensureVoicePack("af_heart", english, Variant::english());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroDownloaderTest, VoiceNamesAreCleanedAndEmptyOnesRefused) {
    // Dots, slashes, spaces and punctuation are dropped, so "../af heart!" becomes "afheart".
    // Underscores, digits and non-ASCII letters such as those in "é_ß1" are kept.
    EXPECT_EQ(Downloader::voiceIdentifier("../af heart!"), "afheart");
    EXPECT_EQ(Downloader::voiceIdentifier("zf_001"), "zf_001");
    EXPECT_EQ(Downloader::voiceIdentifier("é_ß1"), "é_ß1");
    // "!!!" cleans down to nothing, so it is refused before any request is sent. The message keeps
    // the name as the caller gave it.
    EXPECT_EQ(failureText([&] { Downloader::ensureVoicePack("!!!", models, Variant::english()); }),
              "KokoroAne download failed: Invalid voice name: !!!");
    EXPECT_TRUE(hub.requests().empty());
}

// A cached pack of the wrong size can never load; it is replaced rather than handed on.
TEST_F(KokoroDownloaderTest, ACachedVoicePackOfTheWrongSizeIsFetchedAgain) {
    const fs::path english = models / Repo::kokoroAne.folderName();
    // A 9-byte file in place of the 522240-byte pack makes the size check fail.
    quillet::test::writeFile(english / "af_heart.bin", "truncated");
    hub.addFile(kokoroRepo, "ANE/af_heart.bin", binaryVoicePack(0.5f));
    Downloader::ensureVoicePack("af_heart", english, Variant::english());
    EXPECT_EQ(fs::file_size(english / "af_heart.bin"), 522240u);
}

// Single files obey the offline switch like repository downloads do.
TEST_F(KokoroDownloaderTest, SingleFilesAreNotFetchedWhileOffline) {
    hub.addFile(kokoroRepo, "ANE/af_heart.bin", binaryVoicePack(0.5f));
    hub.addFile(kokoroRepo, "ANE-zh/assets/pinyin_phrases.bin", "p");
    // With offline mode on, each single-file fetch below throws DownloadError before it reaches
    // the hub.
    HFClient::setOfflineMode(true);
    const fs::path english = models / Repo::kokoroAne.folderName();
    EXPECT_THROW(Downloader::ensureVoicePack("af_heart", english, Variant::english()), DownloadError);
    EXPECT_THROW(Downloader::ensureMandarinG2P(models / "zh"), DownloadError);
    EXPECT_THROW(Downloader::ensureLexiconCache("fr_lexicon_cache.json", models), DownloadError);
    // The English lexicon is the exception: instead of throwing, it returns nullopt.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), std::nullopt);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroDownloaderTest, LexiconsLandInTheSharedFolder) {
    hub.addFile(kokoroRepo, "fr_lexicon_cache.json", "{}");
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", "{}");
    // No directory: the cache root's Models folder.
    EXPECT_EQ(Downloader::ensureLexiconCache("fr_lexicon_cache.json"),
              temp / ".cache/vocalith/Models/kokoro/fr_lexicon_cache.json");
    // The English lexicon answers with the folder, fetched or cached.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), models / "kokoro");
    hub.clearRequests();
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), models / "kokoro");
    EXPECT_TRUE(hub.requests().empty());

    // No Spanish cache was put on the hub, so it answers 404. The error names both the status and
    // the file.
    EXPECT_THAT(failureText([&] { Downloader::ensureLexiconCache("es_lexicon_cache.json", models); }),
                ::testing::HasSubstr("Unexpected response (status 404) while downloading es_lexicon_cache.json"));
}

TEST_F(KokoroDownloaderTest, AnUnreachableEnglishLexiconIsOneWarning) {
    // REGISTRY_URL points at an address where nothing answers. The call returns nullopt instead of
    // throwing, and writes its warning to stderr, which is captured here.
    quillet::test::ScopedEnv nowhere{"REGISTRY_URL", "http://127.0.0.1:9"};
    quillet::test::CaptureFd stderrCapture;
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), std::nullopt);
    const std::string text = stderrCapture.finish();
    EXPECT_THAT(text, ::testing::HasSubstr("English lexicon cache unavailable ("));
    EXPECT_THAT(text, ::testing::HasSubstr(") \u2014 falling back to BART G2P only"));
}

// Every single-file address goes through the registry's repository overrides, as listings do.
TEST_F(KokoroDownloaderTest, RepositoryOverridesApplyToSingleFiles) {
    // The files exist only under the mirror name, so each call succeeds only if its address was
    // rewritten. The loop then checks that every recorded request path begins with
    // "/mirror/kokoro/".
    ModelRegistry::setRepoOverrides({{kokoroRepo, "mirror/kokoro"}});
    hub.addFile("mirror/kokoro", "ANE/af_heart.bin", binaryVoicePack(0.5f));
    hub.addFile("mirror/kokoro", "ANE-zh/assets/pinyin_phrases.bin", "p");
    hub.addFile("mirror/kokoro", "ANE-zh/assets/pinyin_single.bin", "s");
    hub.addFile("mirror/kokoro", "us_lexicon_cache.json", "{}");
    const fs::path english = models / Repo::kokoroAne.folderName();
    EXPECT_NO_THROW(Downloader::ensureVoicePack("af_heart", english, Variant::english()));
    EXPECT_NO_THROW(Downloader::ensureMandarinG2P(models / "zh"));
    EXPECT_NE(Downloader::ensureEnglishLexicon(models), std::nullopt);
    for (const auto& request : hub.requests()) EXPECT_EQ(request.path.rfind("/mirror/kokoro/", 0), 0u) << request.path;
}

TEST_F(KokoroDownloaderTest, SharedG2PModelIsFetchedOnce) {
    for (const std::string& name : ModelNames::G2P::requiredModels()) {
        // A ".mlmodelc" name is a directory bundle, so it is served as two files inside it. Every
        // other required name is served as one file.
        if (name.ends_with(".mlmodelc")) {
            hub.addFile(Repo::kokoro.remotePath(), name + "/model.json", "{}");
            hub.addFile(Repo::kokoro.remotePath(), name + "/model.pt", "pt");
        } else {
            hub.addFile(Repo::kokoro.remotePath(), name, "{}");
        }
    }
    // The assets land in the shared "kokoro" folder under the models root. The second call finds
    // them all and sends no request.
    Downloader::ensureG2PAssets(models);
    for (const char* name : {"G2PEncoder.mlmodelc/model.json", "G2PDecoder.mlmodelc/model.pt", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(models / "kokoro" / name)) << name;
    hub.clearRequests();
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith
