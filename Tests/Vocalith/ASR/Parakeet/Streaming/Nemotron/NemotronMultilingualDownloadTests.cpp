/*
 * Checks how the multilingual streaming manager maps a language code to a family folder, judges a
 * cached tokenizer by where its '<blank>' entries sit, and downloads one variant folder from a
 * TestHub running in the process. The fixture serves latin/560ms files under one repo, points
 * REGISTRY_URL at the hub and lays out an empty Models tree. Tests seed that tree with
 * cacheVariant or leave it empty, call downloadVariant, then read files, hub requests and captured
 * stderr. ModelHub's offline mode is process-wide, so SetUp and TearDown both switch it off.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::CaptureFd;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;
using Manager = StreamingNemotronMultilingualAsrManager;

constexpr const char* repo = "vocalith/nemotron-streaming-multilingual-coreml";
// Only vocab_size is given, yet the download tests still expect corruptTokenizer to need repair
// for its extra '<blank>' at id 5, while soundTokenizer, with its single '<blank>' at id 8,
// passes.
constexpr const char* metadata = R"({"vocab_size": 8})";
constexpr const char* soundTokenizer = R"({"0":"\u2581a","8":"<blank>"})";
constexpr const char* corruptTokenizer = R"({"0":"\u2581a","5":"<blank>","8":"<blank>"})";

TEST(NemotronVariantTest, LanguageFamiliesAndTheBlankEntryCheck) {
    // Codes in any case, codes with a region after '-' or '_', a three-letter code and an English
    // language name are all expected in the latin folder.
    for (const auto* code : {"en", "EN", "en-US", "english", "pt_BR", "deu", "Fr"})
        EXPECT_EQ(Manager::languageDirectory(code), "latin") << code;
    // Everything else, the empty code included, falls back to the multilingual folder.
    for (const auto* code : {"ja", "zh", "", "nl"}) EXPECT_EQ(Manager::languageDirectory(code), "multilingual") << code;

    TempDir dir;
    // blank_idx names the blank id directly, so every case below is judged against id 1024.
    writeFile(dir / "metadata.json", R"({"blank_idx": 1024})");
    // Read together, the cases expect a '<blank>' at any numeric id other than 1024 to count as
    // corrupt, signed ids such as +1025 and -3 included. A tokenizer that is not a JSON object of
    // strings, is truncated, or repeats the blank only under non-numeric keys is not reported.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"1024":"<blank>","3":"a"})", false},
        {R"({"1024":"<blank>","1025":"<blank>"})", true},
        {R"({"1024":"<blank>","+1025":"<blank>"})", true},
        {R"({"-3":"<blank>"})", true},
        {R"({"1024":"<blank>","x":"<blank>","":"<blank>"})", false},
        {R"(["<blank>"])", false},
        {R"({"1025":"<blank>","2":7})", false},
        {"{", false},
    };
    // One metadata file serves every case; only the tokenizer file is overwritten on each pass.
    for (const auto& [tokenizer, corrupt] : cases) {
        writeFile(dir / "tokenizer.json", tokenizer);
        EXPECT_EQ(Manager::tokenizerHasCorruptBlankEntry(dir / "tokenizer.json", dir / "metadata.json"), corrupt)
            << tokenizer;
    }
    writeFile(dir / "tokenizer.json", R"({"1025":"<blank>"})");
    // With the metadata file missing the answer is false, even though id 1025 counts as corrupt
    // against readable metadata.
    EXPECT_FALSE(Manager::tokenizerHasCorruptBlankEntry(dir / "tokenizer.json", dir / "missing.json"));

    // Files inside an .mlpackage are skipped, while a compiled .mlmodelc and plain files such as
    // tokenizer.json are fetched; the fresh-download test relies on this split.
    EXPECT_TRUE(Manager::skipsDownloadPath("latin/1120ms/encoder.mlpackage/Data/weights.bin"));
    EXPECT_FALSE(Manager::skipsDownloadPath("latin/1120ms/encoder.mlmodelc/model.json"));
    EXPECT_FALSE(Manager::skipsDownloadPath("latin/1120ms/tokenizer.json"));
}

class NemotronVariantDownloadTest : public testing::Test {
  protected:
    void SetUp() override {
        // Offline mode is global to ModelHub, so a test that turned it on must not make the next
        // test's downloads fail.
        ModelHub::setOfflineMode(false);
        // metadata.json is served with the metadata string and tokenizer.json with the sound
        // tokenizer.
        for (const auto* file : {"metadata.json", "tokenizer.json"}) {
            hub.addFile(repo, std::string("latin/560ms/") + file,
                        std::string(file) == "metadata.json" ? metadata : soundTokenizer);
        }
        // The encoder exists both compiled and as a package, so a fresh download can show that
        // only the compiled one lands on disk.
        hub.addFile(repo, "latin/560ms/encoder.mlmodelc/model.json", "{}");
        hub.addFile(repo, "latin/560ms/encoder.mlpackage/model.json", "{}");
        // A file in the other family lets a test confirm that downloading latin leaves the
        // multilingual folder untouched.
        hub.addFile(repo, "multilingual/560ms/metadata.json", metadata);
    }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    // Counts only requests whose path holds '/resolve/' and ignores anything else the hub
    // recorded.
    std::size_t fetches() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }
    // Writes both JSON files straight into the variant folder, as an earlier download would have
    // left them; without a second argument the metadata is the sound one.
    void cacheVariant(const std::string& tokenizer, const std::string& meta = metadata) {
        writeFile(variant / "metadata.json", meta);
        writeFile(variant / "tokenizer.json", tokenizer);
    }

    TestHub hub;
    // Must stay declared after hub: its initialiser reads hub.baseURL(), and members are built in
    // declaration order.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // HF_TOKEN is given no value while the fixture lives.
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path models = temp / "Models";
    // fr, de and en at 560 ms are all expected to land here, in the latin family folder.
    fs::path variant = models / "nemotron-multilingual" / "latin" / "560ms";
};

TEST_F(NemotronVariantDownloadTest, AFreshVariantHoldsCompiledModelsOnly) {
    const auto folder = Manager::downloadVariant("fr", 560, models);
    EXPECT_EQ(folder, variant);
    EXPECT_EQ(readFile(variant / "tokenizer.json"), soundTokenizer);
    EXPECT_TRUE(fs::exists(variant / "encoder.mlmodelc" / "model.json"));
    EXPECT_FALSE(fs::exists(variant / "encoder.mlpackage"));
    EXPECT_FALSE(fs::exists(models / "nemotron-multilingual" / "multilingual")) << "only the requested variant";
}

TEST_F(NemotronVariantDownloadTest, ASoundCacheIsUsedWithoutTheHub) {
    cacheVariant(soundTokenizer);
    EXPECT_EQ(Manager::downloadVariant("de", 560, models), variant);
    // An empty request list shows that a sound cache is not checked against the hub at all.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(NemotronVariantDownloadTest, ACorruptTokenizerIsFetchedAgain) {
    cacheVariant(corruptTokenizer);
    EXPECT_EQ(Manager::downloadVariant("en", 560, models), variant);
    EXPECT_EQ(readFile(variant / "tokenizer.json"), soundTokenizer);
    // A successful repair leaves no tokenizer.json.corrupt behind.
    EXPECT_FALSE(fs::exists(variant / "tokenizer.json.corrupt"));
    EXPECT_GE(fetches(), 1u);
}

TEST_F(NemotronVariantDownloadTest, AFailedRepairKeepsTheCachedTokenizer) {
    cacheVariant(corruptTokenizer);
    // A stale aside copy is already present, and even so the corrupt cached tokenizer must survive
    // a repair that cannot download.
    writeFile(variant / "tokenizer.json.corrupt", "stale");
    // Offline, the re-download fails, so the log fragments checked below are the only trace of the
    // attempt.
    ModelHub::setOfflineMode(true);
    CaptureFd err;
    EXPECT_EQ(Manager::downloadVariant("en", 560, models), variant);
    const std::string log = err.finish();
    EXPECT_EQ(readFile(variant / "tokenizer.json"), corruptTokenizer);
    EXPECT_NE(log.find("has a corrupt duplicate '<blank>' entry"), std::string::npos) << log;
    EXPECT_NE(log.find("Could not re-download tokenizer.json ("), std::string::npos) << log;
    EXPECT_NE(log.find("; keeping the cached copy"), std::string::npos) << log;
}

TEST_F(NemotronVariantDownloadTest, UnreadableMetadataIsNotTakenForASoundCache) {
    cacheVariant(corruptTokenizer, "{ not json");
    EXPECT_EQ(Manager::downloadVariant("en", 560, models), variant);
    // Unparseable metadata is downloaded again rather than trusted.
    EXPECT_EQ(readFile(variant / "metadata.json"), metadata);
    // With readable metadata the duplicate blank entry is seen, and repaired as well.
    EXPECT_EQ(readFile(variant / "tokenizer.json"), soundTokenizer);

    // Metadata whose values no recogniser can use counts as damaged too; offline the error is reported.
    cacheVariant(soundTokenizer, R"({"chunk_mel_frames": -5})");
    ModelHub::setOfflineMode(true);
    // Offline, the damaged metadata cannot be refetched, so downloadVariant throws instead of
    // returning a folder it cannot use.
    EXPECT_ANY_THROW(Manager::downloadVariant("en", 560, models));
    EXPECT_EQ(readFile(variant / "metadata.json"), R"({"chunk_mel_frames": -5})") << "the cached file is restored";
}

TEST_F(NemotronVariantDownloadTest, ConcurrentRepairsOfOneFolderEachSeeASoundTokenizer) {
    // A slow tokenizer download keeps the first repair busy while the others arrive.
    hub.setRoute(TestHub::resolvePath(repo, "main", "latin/560ms/tokenizer.json"), [](const TestHub::RecordedRequest&) {
        // The 50 ms delay keeps the first repair inside its download while the other five threads
        // call downloadVariant on the same folder.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return TestHub::RawResponse{200, soundTokenizer, "application/json", {}};
    });
    cacheVariant(corruptTokenizer);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            try {
                const auto folder = Manager::downloadVariant("en", 560, models);
                // What a caller finds when the call returns: never a tokenizer moved aside by another repair.
                if (!fs::exists(folder / "tokenizer.json") || readFile(folder / "tokenizer.json") != soundTokenizer)
                    ++failures;
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Every thread, whichever one did the repair, must have returned to a sound tokenizer.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(readFile(variant / "tokenizer.json"), soundTokenizer);
    EXPECT_FALSE(fs::exists(variant / "tokenizer.json.corrupt"));
}

}  // namespace
}  // namespace vocalith
