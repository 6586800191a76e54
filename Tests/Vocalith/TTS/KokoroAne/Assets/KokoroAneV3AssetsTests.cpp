/*
 * Tests for KokoroAneV3Assets, which downloads v3 assets pinned to two revisions: a manifest at
 * the v3 revision and base packages at the base revision. `ensure` fetches the manifest, lists the
 * base packages page by page, fetches each selected file and proves it by size and digest. It
 * writes a base index, and on later calls it serves everything from disk. The fixture serves a
 * V3Repository and installs its pins, then restores the original pins in TearDown. Further tests
 * cover each rule on its own: path checks, file selection, tree-entry matching, voice checks,
 * pagination limits, linked folders, repository overrides and cancellation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <stop_token>
#include <string>
#include <vector>

#include "KokoroAneHubFixture.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneV3Assets.hpp"

namespace vocalith {
namespace {

using namespace kokoroanetest;
using quillet::test::TestHub;
using Assets = KokoroAneV3Assets;
using Variant = KokoroAneVariant;

class KokoroV3AssetsTest : public KokoroHubFixture {
protected:
    void SetUp() override {
        // The page size is set before the repository is served, so the hub splits the base listing
        // as the tests expect.
        hub.setPageSize(16);  // the base listing comes in two pages
        useRepository(V3Repository(kokoroRepo));
    }
    void TearDown() override {
        // Puts back the pins captured when the fixture was built, so pins set by one test do not
        // carry into the next.
        Assets::setPins(saved);
        KokoroHubFixture::TearDown();
    }
    void useRepository(const V3Repository& repository) {
        repository.serve(hub);
        Assets::setPins(repository.pins());
    }
    fs::path root(const std::string& code = "en") const {
        // The cache layout is the models root, then "kokoro-82m-coreml/ANE-v3", then the
        // 40-character v3 revision (the same value as `v3`), then the language code.
        return models / "kokoro-82m-coreml/ANE-v3" / std::string(40, 'a') / code;
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests()) paths.push_back(request.path);
        return paths;
    }

    // Default member initializers run when the fixture is constructed, before SetUp replaces the
    // pins, so `saved` holds the original pins.
    const Assets::Pins saved = Assets::pins();
    const std::string v3 = std::string(40, 'a');
    const std::string base = std::string(40, 'b');
};

TEST_F(KokoroV3AssetsTest, AnEmptyFolderIsFilledAndProvenThenServedFromDisk) {
    const fs::path folder = Assets::ensure(Variant::english(), models);
    EXPECT_EQ(folder, root());
    for (const char* path : {"manifest.json", "vocab.json", "fast/native-source.json", "decoder/KokoroDecoderPre_200.mlpackage/model.pt",
                             "base/KokoroTail_v2.mlmodelc/model.json", "base/KokoroAlbert.mlpackage/model.pt",
                             "voices/af_heart.bin", "base-index-v3.json"})
        EXPECT_TRUE(fs::exists(folder / path)) << path;
    // Not selected: never fetched.
    EXPECT_FALSE(fs::exists(folder / "README.md"));
    // Only the `.mlpackage` form of Albert is selected, so the `.mlmodelc` form of the same model
    // is never fetched.
    EXPECT_FALSE(fs::exists(folder / "base/KokoroAlbert.mlmodelc"));

    const auto paths = requestedPaths();
    ASSERT_FALSE(paths.empty());
    // The manifest is requested first, at the v3 revision. The base listing takes two pages at the
    // base revision, and the last request is the default voice.
    EXPECT_EQ(paths.front(), TestHub::resolvePath(kokoroRepo, v3, "ANE-v3/manifest.json"));
    EXPECT_EQ(hub.requestsFor(TestHub::listingPath(kokoroRepo, base, "ANE")).size(), 2u);  // two pages
    EXPECT_EQ(paths.back(), TestHub::resolvePath(kokoroRepo, base, "ANE/af_heart.bin"));
    for (const char* unwanted : {"README.md", "voices/a.bin"})
        EXPECT_TRUE(hub.requestsFor(TestHub::resolvePath(kokoroRepo, v3, std::string("ANE-v3/") + unwanted)).empty());

    // The index is read before the second call, so the test can show that a call served from disk
    // neither relists nor rewrites it.
    const std::string index = quillet::test::readFile(folder / "base-index-v3.json");
    hub.clearRequests();
    EXPECT_EQ(Assets::ensure(Variant::english(), models), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(quillet::test::readFile(folder / "base-index-v3.json"), index);
}

// A cached file is proven by its size and a digest read in blocks; what is no regular file is never read
// (a FIFO would wait for a writer for ever) but fetched again in its place.
TEST_F(KokoroV3AssetsTest, CachedFilesThatAreNoRegularFilesAreFetchedAgain) {
    const fs::path folder = Assets::ensure(Variant::english(), models);
    const std::string native = quillet::test::readFile(folder / "fast/native-source.json");
    for (const char* path : {"fast/native-source.json", "base/KokoroTail_v2.mlmodelc/model.json", "vocab.json"}) {
        fs::remove(folder / path);
        // Each cached file is replaced by a FIFO of the same name. Reading one would block, so the
        // only way this call can pass is by fetching the file again instead.
        ASSERT_EQ(::mkfifo((folder / path).c_str(), 0600), 0) << path;
    }
    hub.clearRequests();
    EXPECT_EQ(Assets::ensure(Variant::english(), models), folder);
    // Exactly one request for each replaced file: the manifest and the base listing come from
    // disk.
    EXPECT_EQ(hub.requests().size(), 3u);
    for (const char* path : {"fast/native-source.json", "base/KokoroTail_v2.mlmodelc/model.json", "vocab.json"})
        EXPECT_TRUE(fs::is_regular_file(folder / path)) << path;
    EXPECT_EQ(quillet::test::readFile(folder / "fast/native-source.json"), native);
}

TEST_F(KokoroV3AssetsTest, APartialFolderResumesWithWhatIsMissing) {
    // One base file arrives damaged: the call fails after proving and keeping everything before it.
    const std::string damaged = "ANE/KokoroVocoder.mlpackage/model.pt";
    // The hub answers this one file with the body "x", so its digest cannot match the pin.
    hub.addFault(TestHub::resolvePath(kokoroRepo, base, damaged), TestHub::Fault{.bodyOverride = std::string("x")});
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Checksum mismatch: " + damaged);
    // The manifest is not written until every file is proven, so its absence marks the folder as
    // incomplete. Files proven earlier, such as those under "fast", stay on disk.
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
    EXPECT_TRUE(fs::exists(root() / "fast/native-source.json"));

    hub.clearRequests();
    Assets::ensure(Variant::english(), models);
    EXPECT_TRUE(fs::exists(root() / "manifest.json"));
    // The resumed call fetches only what is still missing. Fast files and the unselected Albert
    // model are never requested, and the damaged file is requested just once more.
    for (const std::string& path : requestedPaths()) {
        EXPECT_EQ(path.find("/fast/"), std::string::npos) << path;          // proven on disk already
        EXPECT_EQ(path.find("KokoroAlbert"), std::string::npos) << path;
    }
    EXPECT_EQ(hub.requestsFor(TestHub::resolvePath(kokoroRepo, base, damaged)).size(), 1u);

    // A local file of the right size but other bytes is fetched again; so is a damaged manifest.
    std::string native = quillet::test::readFile(root() / "fast/native-source.json");
    // Both edits keep the file size the same, so only the digest check can catch them. That gives
    // exactly two requests: one for the native file and one for the manifest.
    native[0] = '[';
    quillet::test::writeFile(root() / "fast/native-source.json", native);
    std::string manifest = quillet::test::readFile(root() / "manifest.json");
    manifest[1] = ' ';
    quillet::test::writeFile(root() / "manifest.json", manifest);
    hub.clearRequests();
    Assets::ensure(Variant::english(), models);
    EXPECT_EQ(hub.requests().size(), 2u);
    EXPECT_NE(quillet::test::readFile(root() / "fast/native-source.json"), native);
}

TEST_F(KokoroV3AssetsTest, ManifestsThatAreNotThePinnedOneAreRefused) {
    V3Repository other(kokoroRepo);
    // The pins still match the fixture's repository, so this other manifest fails on its digest
    // before its contents are read.
    other.buildManifest(2);
    hub.addFile(kokoroRepo, "ANE-v3/manifest.json", other.manifest, {}, v3);
    // The digest pins the manifest: another one is refused whatever it says.
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Invalid pinned v3 manifest checksum");

    // Pinned, but with another schema: the base block is judged first, then the schema.
    Assets::setPins(other.pins());
    // Once the other manifest's own pins are installed, its digest passes and the manifest is then
    // rejected for its schema.
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Unsupported v3 manifest");
    auto pins = other.pins();
    // With a base revision that differs from the one the manifest names, the dependency check
    // fails first, before the schema check.
    pins.baseRevision = std::string(40, 'c');
    Assets::setPins(pins);
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Unexpected v3 checkpoint dependencies");
    // Spanish is refused as a language problem before anything is fetched.
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::spanish(), models); }),
              "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin");
}

TEST_F(KokoroV3AssetsTest, MandarinAndJapaneseUseTheirOwnPrefixesAndVoices) {
    // Each language gets its own repository and pins, and its folder is named by the repository's
    // language code.
    for (const std::string variant : {"mandarin", "japanese"}) {
        V3Repository repository(kokoroRepo, variant);
        useRepository(repository);
        const Variant v = *Variant::fromRawValue(variant);
        const fs::path folder = Assets::ensure(v, models);
        EXPECT_EQ(folder, root(repository.language));
        const std::string voice = variant == "mandarin" ? "zf_001" : "jf_alpha";
        EXPECT_TRUE(fs::exists(folder / "voices" / (voice + ".bin"))) << variant;
        EXPECT_FALSE(fs::exists(folder / "vocab.json")) << variant;  // English only
    }
    // Mandarin's noise model comes as `.mlmodelc` and Japanese's as `.mlpackage`: each prefix
    // selects its own form.
    EXPECT_TRUE(fs::exists(root("zh") / "base/KokoroNoise_v2.mlmodelc/model.pt"));
    EXPECT_TRUE(fs::exists(root("ja") / "base/KokoroNoise_v2.mlpackage/model.pt"));
}

TEST(KokoroV3AssetRules, UnsafePathsAreRefused) {
    // Refused: empty paths, empty, trailing or "." segments, "..", absolute paths, backslashes,
    // "?", "#" and percent escapes. Each error message repeats the path.
    for (const std::string path : {"", "a//b", "a/", "./a", "a/../b", "/a", "a\\b", "a?b", "a#b", "a%20b", "..", "../x"})
        EXPECT_EQ(failureText([&] { Assets::validatePath(path); }), "KokoroAne download failed: Unsafe asset path: " + path);
    // Spaces, non-ASCII letters and a single plain segment are allowed.
    for (const std::string path : {"a b/c", "fast/é.json", "a"}) EXPECT_NO_THROW(Assets::validatePath(path)) << path;
}

TEST(KokoroV3AssetRules, SelectionNeedsEveryRequiredFileOnce) {
    V3Repository repository("org/repo");
    const auto manifest = Assets::Manifest::decode(repository.manifest);
    const auto selected = Assets::selectedFiles(manifest);
    // Every file of the repository's v3 list is selected, and no others.
    EXPECT_EQ(selected.size(), repository.v3Files.size());

    // A duplicated entry and a missing required entry both count as an incomplete manifest. An
    // unsafe path is reported by name instead.
    auto repeated = manifest;
    repeated.files.push_back(repeated.files.front());
    auto missing = manifest;
    std::erase_if(missing.files, [](const Assets::File& file) { return file.path == "fast/native-source.json"; });
    auto unsafe = manifest;
    unsafe.files.push_back({"../x", 1, std::string(64, '0')});
    EXPECT_EQ(failureText([&] { Assets::selectedFiles(repeated); }), "KokoroAne download failed: Incomplete v3 manifest");
    EXPECT_EQ(failureText([&] { Assets::selectedFiles(missing); }), "KokoroAne download failed: Incomplete v3 manifest");
    EXPECT_EQ(failureText([&] { Assets::selectedFiles(unsafe); }), "KokoroAne download failed: Unsafe asset path: ../x");

    auto topLevel = manifest;
    topLevel.files.push_back({"af_heart.bin", 1, std::string(64, '0')});
    topLevel.files.push_back({"vocab.json", 1, std::string(64, '0')});
    // Top-level voice and vocabulary entries are selected too, adding one each to the count.
    EXPECT_EQ(Assets::selectedFiles(topLevel).size(), repository.v3Files.size() + 2);
}

TEST(KokoroV3AssetRules, TreeFilesMatchBySizeThenHash) {
    const std::string data = "hello";
    const std::string sha256 = platform::crypto::sha256Hex(data);
    // The git blob id is the SHA-1 of "blob ", the decimal size, a NUL byte and then the content;
    // here that is 5 bytes of "hello".
    const std::string blob = platform::crypto::sha1Hex(std::string("blob 5") + '\0' + data);
    using Tree = Assets::TreeFile;
    struct Case {
        Tree entry;
        std::string data;
        bool matches;
    };
    std::string upper = blob;
    // The digests are compared as given, so an upper-case copy of a valid blob id does not match.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An LFS entry matches on its SHA-256, and a plain entry on its blob id. A missing or wrong
    // size, or an entry with neither digest, never matches.
    const std::vector<Case> cases = {
        {{"file", "p", 5, std::nullopt, Tree::LFS{sha256}}, data, true},
        {{"file", "p", 5, blob, std::nullopt}, data, true},
        {{"file", "p", 5, upper, std::nullopt}, data, false},
        {{"file", "p", std::nullopt, blob, std::nullopt}, data, false},
        {{"file", "p", 4, blob, std::nullopt}, data, false},
        {{"file", "p", 5, std::nullopt, std::nullopt}, data, false},
        {{"file", "p", 0, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", std::nullopt}, "", true},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Assets::matches(cases[i].data, cases[i].entry), cases[i].matches) << i;
}

TEST_F(KokoroV3AssetsTest, VoicesAreCheckedForLanguageSizeAndFiniteValues) {
    struct Case {
        std::string voice;
        Variant variant;
        std::string error;
    };
    // The prefix before "_" must be one of the language's, and must be in lower case; "-" is not a
    // separator. Spanish fails earlier, as a language ANE-v3 does not support.
    for (const Case& c : std::vector<Case>{
             {"zf_001", Variant::english(), "KokoroAne voice pack is invalid: Voice 'zf_001' does not belong to english"},
             {"af-bella", Variant::english(), "KokoroAne voice pack is invalid: Voice 'af-bella' does not belong to english"},
             {"af_Bella", Variant::english(), "KokoroAne voice pack is invalid: Voice 'af_Bella' does not belong to english"},
             {"ef_dora", Variant::spanish(), "KokoroAne voice pack is invalid: Unsupported ANE-v3 language"}})
        EXPECT_EQ(failureText([&] { Assets::validateVoice(c.voice, c.variant); }), c.error) << c.voice;
    // Only the language prefix is checked, so an empty name after the underscore passes.
    EXPECT_NO_THROW(Assets::validateVoice("af_", Variant::english()));

    const fs::path folder = temp / "root";
    // A valid top-level pack serves without a request; one NaN makes a pack count as missing.
    quillet::test::writeFile(folder / "af_heart.bin", voiceBytes(0.5f));
    // A valid pack at the top level of the folder is returned without any request.
    EXPECT_EQ(Assets::ensureVoice("af_heart", Variant::english(), folder), folder / "af_heart.bin");
    std::string withNaN = voiceBytes(0.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte offset 400 is float number 100. One non-finite value is enough to make the cached pack
    // count as missing.
    std::memcpy(withNaN.data() + 400, &nan, 4);
    quillet::test::writeFile(folder / "voices/zf_001.bin", withNaN);
    EXPECT_TRUE(hub.requests().empty());
    // The NaN pack is fetched again and overwritten with the hub's copy, which reads back as
    // `voiceBytes(0.25f)`.
    EXPECT_EQ(Assets::ensureVoice("zf_001", Variant::mandarin(), folder), folder / "voices/zf_001.bin");
    EXPECT_EQ(quillet::test::readFile(folder / "voices/zf_001.bin"), voiceBytes(0.25f));

    // A downloaded pack that holds a NaN is refused outright, with this message.
    hub.addFile(kokoroRepo, "ANE-ja/voices/jf_nan.bin", withNaN, {}, base);
    EXPECT_EQ(failureText([&] { Assets::ensureVoice("jf_nan", Variant::japanese(), folder); }),
              "KokoroAne voice pack is invalid: Invalid downloaded voice size");

    // English voices other than the default come as JSON rows "1" to "510".
    std::string row = "[";
    for (int c = 0; c < 256; ++c) row += c ? ",0.5" : "0.5";
    row += "]";
    // Keys "0" and "511" fall outside rows 1 to 510 and are ignored, and they come first so that
    // every later row needs a leading comma.
    std::string full = "{\"0\": [1], \"511\": [2]";
    for (int r = 1; r <= 510; ++r) full += ",\"" + std::to_string(r) + "\":" + row;
    std::string short509 = "{";
    for (int r = 1; r <= 509; ++r) short509 += (r > 1 ? ",\"" : "\"") + std::to_string(r) + "\":" + row;
    EXPECT_EQ(Assets::decodeEnglishVoice(full + "}"), voiceBytes(0.5f));
    // With only rows 1 to 509, decoding fails at the first missing row, which is 510.
    EXPECT_EQ(failureText([&] { Assets::decodeEnglishVoice(short509 + "}"); }),
              "KokoroAne voice pack is invalid: Invalid English voice row 510");
    // Served at the base revision, this JSON pack is converted to the same binary bytes on disk.
    hub.addFile(kokoroRepo, "voices/af_bella.json", full + "}", {}, base);
    EXPECT_EQ(quillet::test::readFile(Assets::ensureVoice("af_bella", Variant::english(), folder)), voiceBytes(0.5f));
}

// A cached index that decodes but no longer covers the packages would block every load until deleted.
TEST_F(KokoroV3AssetsTest, AnUnusableCachedIndexIsListedAgain) {
    // An empty array, text that is not JSON, and an entry with an unsafe path are each treated as
    // no index. Each one leads to a fresh two-page listing and a successful call.
    for (const std::string cached : {"[]", "not json", R"([{"type":"file","path":"../x","size":1}])"}) {
        quillet::test::writeFile(root() / "base-index-v3.json", cached);
        hub.clearRequests();
        EXPECT_NO_THROW(Assets::ensure(Variant::english(), models)) << cached;
        EXPECT_EQ(hub.requestsFor(TestHub::listingPath(kokoroRepo, base, "ANE")).size(), 2u) << cached;
    }
}

TEST_F(KokoroV3AssetsTest, ListingFailuresAreNamed) {
    const std::string first = TestHub::listingPath(kokoroRepo, base, "ANE");
    // The route answers with an empty page whose Link header points at the given URL as the next
    // page.
    const auto withNext = [&](const std::string& next) {
        hub.setRoute(first, [next](const TestHub::RecordedRequest&) {
            TestHub::RawResponse response;
            response.body = "[]";
            response.headers = {{"Link", "<" + next + ">; rel=\"next\""}};
            return response;
        });
    };
    // A 404 on the first listing page fails the call, and no index is written.
    hub.addFault(first, TestHub::Fault::statusCode(404, "{}"));
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Unable to list pinned base packages");
    EXPECT_FALSE(fs::exists(root() / "base-index-v3.json"));

    // Refused next URLs: another host, another repository, a dataset path, and dot segments that
    // leave the repository, whether plain, percent-encoded in mixed case, or with encoded slashes.
    for (const std::string& elsewhere : {std::string("http://127.0.0.2:1/api/models/") + kokoroRepo + "/tree/x",
                                         hub.baseURL() + "/api/models/other/repo/tree/x",
                                         hub.baseURL() + "/api/datasets/" + kokoroRepo + "/tree/x",
                                         hub.baseURL() + "/api/models/" + kokoroRepo + "/../../other/repo/tree/x",
                                         hub.baseURL() + "/api/models/" + kokoroRepo + "/%2E%2e/%2e%2E/other/repo/tree/x",
                                         hub.baseURL() + "/api/models/" + kokoroRepo + "/..%2f..%2fother/repo/tree/x"}) {
        withNext(elsewhere);
        EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
                  "KokoroAne download failed: Invalid pagination URL")
            << elsewhere;
    }
    // A next link that leads back to the first page, with the listing's query, is caught as a
    // repeat.
    withNext(hub.baseURL() + first + "?recursive=true&limit=1000");
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Repeated asset listing page");

    // Endless distinct pages.
    std::atomic<int> pages{0};
    // Each answer links to a new page number, so the listing never ends on its own. The call gives
    // up after at most 100 pages.
    hub.setRoute(first, [&](const TestHub::RecordedRequest&) {
        TestHub::RawResponse response;
        response.body = "[]";
        response.headers = {{"Link", "<" + hub.baseURL() + first + "?page=" + std::to_string(++pages) + ">; rel=\"next\""}};
        return response;
    });
    EXPECT_EQ(failureText([&] { Assets::ensure(Variant::english(), models); }),
              "KokoroAne download failed: Unable to list pinned base packages");
    EXPECT_LE(pages.load(), 100);
}

// A folder of the cache that is a link elsewhere would take the downloads with it.
TEST_F(KokoroV3AssetsTest, LinkedFoldersInTheCacheAreRefused) {
    const fs::path outside = models.parent_path() / "outside";
    for (const std::string folder : {"fast", "base", "voices"}) {
        fs::remove_all(root());
        fs::remove_all(outside);
        fs::create_directories(outside);
        fs::create_directories(root());
        // A cache folder that is a symlink to an outside directory is refused before anything is
        // written through it. The error names a path inside that folder.
        fs::create_directory_symlink(outside, root() / folder);
        EXPECT_THAT(failureText([&] { Assets::ensure(Variant::english(), models); }),
                    ::testing::StartsWith("KokoroAne download failed: Unsafe asset path: " + folder + "/"))
            << folder;
        // Nothing lands in the link's target, and with no manifest the folder stays incomplete.
        EXPECT_TRUE(fs::is_empty(outside)) << folder;
        EXPECT_FALSE(fs::exists(root() / "manifest.json")) << folder;
    }
    fs::remove_all(outside);
}

// Every address of the pinned assets goes through the registry's repository overrides.
TEST_F(KokoroV3AssetsTest, RepositoryOverridesApplyToFilesListingsAndPages) {
    hub.setPageSize(16);
    V3Repository mirror("mirror/kokoro");
    mirror.serve(hub);
    // The mirror serves every file and listing, and the overrides point the pinned repository at
    // it. Every request path must then contain the mirror's name.
    ModelRegistry::setRepoOverrides({{kokoroRepo, "mirror/kokoro"}});
    EXPECT_NO_THROW(Assets::ensure(Variant::english(), models));
    EXPECT_EQ(hub.requestsFor(TestHub::listingPath("mirror/kokoro", base, "ANE")).size(), 2u);
    for (const std::string& path : requestedPaths())
        EXPECT_NE(path.find("mirror/kokoro"), std::string::npos) << path;
}

TEST_F(KokoroV3AssetsTest, ACancelledCallStopsBeforeTheNextFile) {
    std::stop_source stop;
    // Stop is requested before the call, so `ensure` throws CancellationError before it writes the
    // manifest or creates the "fast" folder.
    stop.request_stop();
    EXPECT_THROW(Assets::ensure(Variant::english(), models, stop.get_token()), CancellationError);
    EXPECT_FALSE(fs::exists(root() / "manifest.json"));
    EXPECT_FALSE(fs::exists(root() / "fast"));
}

}  // namespace
}  // namespace vocalith
