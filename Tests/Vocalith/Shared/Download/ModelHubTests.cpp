/*
 * Runs ModelHub against a local TestHub that REGISTRY_URL points to, with real files in a
 * temporary Models folder. Tests cover the rule that picks listing entries, and a download
 * followed by an offline load from the cache. Damaged bundles are repaired through staging folders
 * that replace only the files that differ from the hub. Further tests cover content-id checks
 * during transfers, which first load errors loadWithRecovery treats as proof of bad files,
 * sub-path and sub-folder downloads with bounded concurrency, legacy adoption for pinned
 * revisions, path checks and offline refusal. The fixture resets the process-wide offline mode
 * around each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioError.hpp"
#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/Model.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Shared/CancellationError.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/FileError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Download/PathSafety.hpp"

namespace fs = std::filesystem;
using quillet::test::CaptureFd;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;

namespace vocalith {
namespace {

// symlink_status does not follow links, so a dangling link still counts as on disk.
bool onDisk(const fs::path& path) {
    return fs::symlink_status(path).type() != fs::file_type::not_found;
}

// The files of a tiny model bundle (relative path -> bytes); a broken one has weights that do not load.
std::map<std::string, std::string> bundleFiles(bool broken = false) {
    const auto& files = quillet::test::tinyBundleFiles();
    if (!broken) return files;
    auto copy = files;
    // The broken copy keeps model.pt's length and only changes its bytes, so size checks pass and
    // only loading or hashing can tell it apart.
    copy["model.pt"] = std::string(files.at("model.pt").size(), 'x');
    return copy;
}

std::vector<std::string> sortedRequests(const TestHub& hub, std::string_view containing) {
    std::vector<std::string> paths;
    for (const auto& request : hub.requests()) {
        if (request.path.find(containing) != std::string::npos) paths.push_back(request.path);
    }
    // Sorting makes comparisons independent of the order in which concurrent transfers finish.
    std::sort(paths.begin(), paths.end());
    return paths;
}

class ModelHubTest : public testing::Test {
  protected:
    // Offline mode is shared static state; resetting it before and after keeps one test's setting
    // from reaching the next.
    void SetUp() override { ModelHub::setOfflineMode(false); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    void publishBundle(const std::string& repo, const std::string& prefix, bool broken = false,
                       const std::string& revision = "main") {
        // Each file of the tiny bundle goes under "<prefix>/" at the given revision.
        for (const auto& [file, bytes] : bundleFiles(broken))
            hub.addFile(repo, prefix + "/" + file, bytes, {}, revision);
    }
    void writeBundle(const fs::path& folder, bool broken = false) {
        for (const auto& [file, bytes] : bundleFiles(broken)) writeFile(folder / file, bytes);
    }

    // Progress can arrive from concurrent transfers, so values are appended under the mutex.
    struct Recorder {
        std::mutex mutex;
        std::vector<DownloadProgress> values;
        DownloadProgressHandler handler() {
            return [this](const DownloadProgress& p) {
                std::lock_guard lock(mutex);
                values.push_back(p);
            };
        }
    };

    TestHub hub;
    // ScopedEnv sets a variable, or unsets it for nullopt, for the fixture's lifetime; the three
    // token variables are cleared for every test.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
    ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
    TempDir temp;
    // Declared after temp, so temp is constructed first and models can be derived from it.
    fs::path models = temp / "Models";

    static constexpr const char* fsmnRepo = "vocalith/fsmn-vad-coreml";
    const std::vector<std::string> fsmnNames{"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"};
};

// With bundle patterns, files inside a listed bundle pass, and so do loose files such as
// config.json, notes.txt, tokenizer.model and weights.bin. README.md, readme.md and files of other
// bundles do not, and "vocab.json/" still matches the file. With a sub-path nothing outside it
// passes; with no patterns, everything under the sub-path or the whole repository passes.
TEST(ModelHubIncludeRuleTest, DecidesWhichEntriesBelongToAModelSet) {
    struct Case {
        std::optional<std::string> subPath;
        std::vector<std::string> patterns;
        std::string path;
        bool isDirectory;
        bool included;
    };
    const std::vector<std::string> plain = {"Encoder.mlmodelc/", "vocab.json/"};
    const std::vector<std::string> sub = {"sub/Encoder.mlmodelc/"};
    const std::string s = "sub";
    const std::vector<Case> cases = {
        {std::nullopt, plain, "Encoder.mlmodelc/model.json", false, true},
        {std::nullopt, plain, "vocab.json", false, true},
        {std::nullopt, plain, "config.json", false, true},
        {std::nullopt, plain, "notes.txt", false, true},
        {std::nullopt, plain, "README.md", false, false},
        {std::nullopt, plain, "Other.mlmodelc/model.pt", false, false},
        {std::nullopt, plain, "Encoder.mlmodelc", true, true},
        {std::nullopt, plain, "Encoder.mlmodelc/weights", true, true},
        {std::nullopt, plain, "other", true, false},
        {std::nullopt, {}, "anything/at/all.bin", false, true},
        {std::nullopt, {}, "folder", true, true},
        {s, sub, "sub/Encoder.mlmodelc/model.mil", false, true},
        {s, sub, "sub/tokenizer.model", false, true},
        {s, sub, "sub/weights.bin", false, true},
        {s, sub, "sub/config.json", false, true},
        {s, sub, "sub/readme.md", false, false},
        {s, sub, "sub/Other.mlmodelc/model.json", false, false},
        {s, sub, "elsewhere/config.json", false, false},
        {s, sub, "sub", true, true},
        {s, sub, "sub/extra", true, true},
        {s, sub, "sub/Other.mlmodelc", true, false},
        {s, sub, "sub/Encoder.mlmodelc", true, true},
        {s, sub, "other", true, false},
        {s, {}, "sub/Any.mlmodelc/model.pt", false, true},
        {s, {}, "sub/readme.md", false, true},
        {s, {}, "top.json", false, false},
        {s, {}, "sub/deeper", true, true},
        {s, {}, "other", true, false},
    };
    for (const auto& c : cases) {
        const auto rule = ModelHub::repoIncludeRule(c.subPath, c.patterns);
        // The rule is built from the sub-path and patterns, then asked about one path marked as a
        // folder or a file.
        EXPECT_EQ(rule(c.path, c.isDirectory), c.included)
            << c.subPath.value_or("<none>") << " " << c.path << (c.isDirectory ? " (folder)" : "");
    }
}

TEST_F(ModelHubTest, LoadsIntoAnEmptyFolderThenFromTheCacheOffline) {
    for (const auto& name : fsmnNames) publishBundle(fsmnRepo, name);
    hub.addFile(fsmnRepo, "README.md", "not a model");
    Recorder progress;

    const auto loaded =
        ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models, platform::ml::ComputeUnits::cpuOnly,
                             std::nullopt, DownloadConfig::defaults(), progress.handler());
    // Both bundles load; README.md falls outside the include rule and is not fetched, and a main
    // folder gets no marker.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_TRUE(loaded.at("FsmnVad.mlmodelc"));
    EXPECT_FALSE(onDisk(models / "fsmn-vad" / "README.md"));
    EXPECT_FALSE(onDisk(models / "fsmn-vad" / ".vocalith-revision")) << "a main folder carries no marker";

    // Listing starts at 0, downloading stays within 0 to 0.5, compiling ends at 1.0 with an empty
    // model name, and no value goes backwards.
    ASSERT_GE(progress.values.size(), 4u);
    EXPECT_EQ(progress.values.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
    EXPECT_EQ(progress.values.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    double last = 0;
    for (const auto& p : progress.values) {
        EXPECT_GE(p.fractionCompleted, last);
        if (p.phase.kind() != DownloadPhase::Kind::compiling) {
            EXPECT_LE(p.fractionCompleted, 0.5);
        }
        last = p.fractionCompleted;
    }
    // Two bundles of two files each give downloading(4, 4) at 0.5, the end of the download half.
    EXPECT_TRUE(std::any_of(progress.values.begin(), progress.values.end(), [](const DownloadProgress& p) {
        return p == DownloadProgress{0.5, DownloadPhase::downloading(4, 4)};
    }));

    // Offline with a full cache, the load makes no request and starts at downloading(0, 0) at 0.5,
    // since nothing remains to fetch.
    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    Recorder cached;
    EXPECT_EQ(ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models, platform::ml::ComputeUnits::cpuOnly,
                                   std::nullopt, DownloadConfig::defaults(), cached.handler())
                  .size(),
              2u);
    EXPECT_TRUE(hub.requests().empty());
    ASSERT_FALSE(cached.values.empty());
    EXPECT_EQ(cached.values.front(), (DownloadProgress{0.5, DownloadPhase::downloading(0, 0)}));

    try {
        // Offline with nothing cached, the error also lists CamPlusPreprocessor.mlmodelc, which
        // the call did not name.
        ModelHub::loadModels(Repo::campPlus, {"CamPlusPlus.mlmodelc"}, models);
        FAIL() << "expected modelMissing";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
        EXPECT_EQ(e.missing(),
                  (std::vector<std::string>{"CamPlusPlus.mlmodelc", "CamPlusPreprocessor.mlmodelc"}));
    }
    EXPECT_TRUE(hub.requests().empty());
}

// Each case gets its own hub, overriding the fixture's REGISTRY_URL, and a folder holding only the
// good preprocessor bundle. FsmnVad.mlmodelc must therefore come from the hub, and every failure
// must leave the preprocessor's files as they were.
TEST_F(ModelHubTest, HubFailuresLeaveAGoodCacheAlone) {
    struct Case {
        const char* name;
        std::function<void(TestHub&)> arrange;
        DownloadError::Kind expected;
    };
    const std::vector<Case> cases = {
        {"model absent on the hub", [](TestHub&) {}, DownloadError::Kind::modelNotFound},
        {"HTML instead of a listing",
         [](TestHub& h) {
             // A 200 response with an HTML page in place of the JSON listing.
             h.addFault(TestHub::listingPath(fsmnRepo, "main"), TestHub::Fault::htmlPage(200));
         },
         DownloadError::Kind::htmlErrorResponse},
        {"404 with a JSON error",
         [](TestHub& h) {
             // A JSON error body with status 404 is reported as invalidResponse, not as a missing
             // model.
             h.addFault(
                 TestHub::listingPath(fsmnRepo, "main"),
                 TestHub::Fault::statusCode(404, "{\"error\":\"Repository not found\"}", "application/json"));
         },
         DownloadError::Kind::invalidResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHub caseHub;
        ScopedEnv caseRegistry{"REGISTRY_URL", caseHub.baseURL()};
        for (const auto& [file, bytes] : bundleFiles()) {
            caseHub.addFile(fsmnRepo, "FsmnVadPreprocessor.mlmodelc/" + file, bytes);
        }
        c.arrange(caseHub);
        TempDir dir;
        writeBundle(dir / "fsmn-vad" / "FsmnVadPreprocessor.mlmodelc");
        try {
            ModelHub::loadModels(Repo::fsmnVad, fsmnNames, dir.path());
            ADD_FAILURE() << "expected a download error";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), c.expected) << e.what();
            // With nothing faulted, FsmnVad.mlmodelc is simply not published, and the error names
            // it.
            if (c.expected == DownloadError::Kind::modelNotFound) {
                EXPECT_EQ(e.path(), "FsmnVad.mlmodelc");
            }
        }
        EXPECT_EQ(readFile(dir / "fsmn-vad" / "FsmnVadPreprocessor.mlmodelc" / "model.pt"),
                  bundleFiles().at("model.pt"));
    }
}

// A model that fails to load for its files: without permission to download it is reported and left as
// it is; with permission only its files that differ from the hub are replaced, and only once their
// fresh copies have all arrived.
TEST_F(ModelHubTest, ADamagedBundleIsReplacedAloneOnceAGoodCopyHasArrived) {
    for (const auto& name : fsmnNames) publishBundle(fsmnRepo, name);
    const fs::path folder = models / "fsmn-vad";
    writeBundle(folder / "FsmnVadPreprocessor.mlmodelc");
    writeBundle(folder / "FsmnVad.mlmodelc", /*broken=*/true);
    writeFile(folder / "stray.txt", "left by an older build");
    // Bytes of the damaged program, checked to stay until a good copy has arrived.
    const std::string damaged = bundleFiles(true).at("model.pt");
    const std::string program = TestHub::resolvePath(fsmnRepo, "main", "FsmnVad.mlmodelc/model.pt");
    const auto untouched = [&] {
        EXPECT_EQ(readFile(folder / "FsmnVad.mlmodelc" / "model.pt"), damaged);
        EXPECT_EQ(readFile(folder / "FsmnVadPreprocessor.mlmodelc" / "model.pt"),
                  bundleFiles().at("model.pt"));
        EXPECT_TRUE(onDisk(folder / "stray.txt"));
        // Two bundles and stray.txt; a leftover staging folder would make a fourth entry.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 3) << "no staging folder left";
    };
    const auto damage = [&] {
        try {
            ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models);
            ADD_FAILURE() << "the damaged model loaded";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::modelDamaged);
            EXPECT_EQ(e.damaged(), std::vector<std::string>{"FsmnVad.mlmodelc"});
            // rfind at position 0 tests that the description starts with this prefix.
            EXPECT_EQ(e.description().rfind("Model fsmn-vad/FsmnVad.mlmodelc is damaged: ", 0), 0u)
                << e.description();
        }
    };

    // No permission: reported, nothing deleted, no request.
    ModelHub::setOfflineMode(true);
    damage();
    ModelHub::setOfflineMode(false);
    EXPECT_TRUE(hub.requests().empty());
    untouched();

    // A fresh copy that cannot be fetched leaves the damaged one where it is.
    hub.addFault(program, TestHub::Fault::statusCode(404));
    damage();
    untouched();

    hub.clearRequests();
    // This time the load succeeds and only FsmnVad.mlmodelc/model.pt is replaced.
    const auto loaded = ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models);
    EXPECT_EQ(loaded.size(), 2u);
    EXPECT_EQ(readFile(folder / "FsmnVad.mlmodelc" / "model.pt"), bundleFiles().at("model.pt"));
    EXPECT_TRUE(onDisk(folder / "stray.txt")) << "the rest of the folder is kept";
    // model.json matched the hub, so the single file request is for the program.
    EXPECT_EQ(sortedRequests(hub, "/resolve/"), std::vector<std::string>{program})
        << "only the file that differs";
}

// Builds a real bundle with one scale weight and finds the bytes of weight in its program. The hub
// then serves that program with one bit flipped, which keeps the size, so only a content-id check
// can catch it.
TEST_F(ModelHubTest, ProgramDamagedInTransitIsRefusedAndFetchedAgain) {
    // A weight whose bytes can be found in the archive: 3.14159f.
    const std::string weight("\xd0\x0f\x49\x40", 4);
    platform::ml::MultiArray scale({1}, platform::ml::DataType::float32);
    scale.setValue(0, 3.14159);
    platform::ml::ModelDescription description;
    description.inputs = {{"x", platform::ml::DataType::float32, {1}, {}, {}}};
    description.outputs = {{"y", platform::ml::DataType::float32, {1}, {}, {}}};
    const fs::path built = temp / "built" / "Scaled.mlmodelc";
    platform::ml::BundleBuilder::write(built,
                                       "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n "
                                       "   return {\"y\": inputs[\"x\"] * self.scale}\n",
                                       description, {{"scale", scale}});
    const std::string program = readFile(built / "model.pt");
    const auto at = program.find(weight);
    // The flip below needs those bytes to be present in the program.
    ASSERT_NE(at, std::string::npos);
    std::string damaged = program;
    // XOR with 0x01 flips the lowest bit of one byte and keeps the size, so only the content id
    // shows the damage.
    damaged[at] ^= 0x01;  // LibTorch would load this and compute with a wrong weight

    publishBundle(fsmnRepo, "FsmnVadPreprocessor.mlmodelc");
    hub.addFile(fsmnRepo, "FsmnVad.mlmodelc/model.json", readFile(built / "model.json"));
    // A small file, listed with its git blob id as hubs list small files.
    hub.addFile(fsmnRepo, "FsmnVad.mlmodelc/model.pt", program, {.lfs = false});
    const std::string programPath = TestHub::resolvePath(fsmnRepo, "main", "FsmnVad.mlmodelc/model.pt");
    TestHub::Fault fault;
    fault.bodyOverride = damaged;
    // The override replaces the body; two requests and the correct final bytes show that it
    // applies only to the first transfer.
    hub.addFault(programPath, fault);

    CaptureFd stderrCapture;
    const auto loaded = ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models);
    const std::string log = stderrCapture.finish();
    EXPECT_NE(log.find("git blob id mismatch"), std::string::npos) << log;
    // The bad copy was refused during the transfer, so no load of it was attempted.
    EXPECT_EQ(log.find("First load failed: "), std::string::npos) << "never stored, so never loaded: " << log;
    EXPECT_EQ(hub.requestsFor(programPath).size(), 2u);
    EXPECT_EQ(readFile(models / "fsmn-vad" / "FsmnVad.mlmodelc" / "model.pt"), program);
    platform::ml::MultiArray x({1}, platform::ml::DataType::float32);
    x.setValue(0, 1.0);
    // With input 1 the output equals the scale weight, showing the good program was stored.
    const auto y =
        loaded.at("FsmnVad.mlmodelc")->prediction(platform::ml::FeatureProvider{{"x", x}}).multiArray("y");
    EXPECT_FLOAT_EQ(static_cast<float>(y.value(0)), 3.14159f);
}

// The hub's own model.pt is broken. After the first load fails, every file matches the hub, so
// nothing is fetched again and the ModelError reaches the caller.
TEST_F(ModelHubTest, AModelThatIsTheHubsOwnCopyIsNotFetchedAgain) {
    publishBundle(fsmnRepo, "FsmnVadPreprocessor.mlmodelc");
    publishBundle(fsmnRepo, "FsmnVad.mlmodelc", /*broken=*/true);
    CaptureFd stderrCapture;
    EXPECT_THROW(ModelHub::loadModels(Repo::fsmnVad, fsmnNames, models), platform::ml::ModelError);
    const std::string log = stderrCapture.finish();
    EXPECT_NE(log.find("First load failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("are the hub's own copy; fetching them again cannot help"), std::string::npos) << log;
    EXPECT_NE(
        log.find("Load still failing but all 2 required fsmn-vad files match their published model hub "
                 "sizes — the download is intact and re-downloading cannot fix this. The model likely cannot "
                 "run on this system's model runtime; try a different precision or variant."),
        std::string::npos)
        << log;
    // Two bundles of two files, each fetched exactly once.
    EXPECT_EQ(sortedRequests(hub, "/resolve/").size(), 4u) << "downloaded once, never again";
}

TEST_F(ModelHubTest, SizeDiagnosisNamesTruncatedFiles) {
    publishBundle(fsmnRepo, "FsmnVad.mlmodelc");
    writeFile(models / "fsmn-vad" / "FsmnVad.mlmodelc" / "model.json", bundleFiles().at("model.json"));
    writeFile(models / "fsmn-vad" / "FsmnVad.mlmodelc" / "model.pt", "abc");
    CaptureFd stderrCapture;
    ModelHub::logLoadFailureSizeDiagnosis(Repo::fsmnVad, models, {"FsmnVad.mlmodelc"});
    const std::string log = stderrCapture.finish();
    const std::string expected =
        "Load still failing and 1 fsmn-vad file(s) are smaller than their published "
        "model hub size — the cache is truncated; clear it (ModelHub.clearCache) and "
        "re-download: FsmnVad.mlmodelc/model.pt (3/" +
        std::to_string(bundleFiles().at("model.pt").size()) + " bytes)";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}

TEST_F(ModelHubTest, LoadWithRecoveryDecidesOnTheFirstError) {
    struct Case {
        const char* name;
        std::exception_ptr firstError;
        bool repaired;
    };
    using platform::ml::ModelError;
    // These helpers wrap each error in an exception_ptr so the load below can rethrow the very
    // same object.
    const auto modelError = [](ModelError::Kind kind) {
        return std::make_exception_ptr(ModelError(kind, "x"));
    };
    const auto fileError = [](FileError::Code code) {
        return std::make_exception_ptr(FileError(code, "f", "x"));
    };
    // Only a failure that proves the cached files bad may replace them.
    const std::vector<Case> cases = {
        {"an invalid bundle", modelError(ModelError::Kind::invalidBundle), true},
        {"an invalid output", modelError(ModelError::Kind::invalidOutput), true},
        {"a missing model folder", fileError(FileError::Code::fileNoSuchFile), true},
        {"a model folder without its description", fileError(FileError::Code::fileReadCorruptFile), true},
        {"a missing backend", modelError(ModelError::Kind::backendUnavailable), false},
        {"a caller's invalid input", modelError(ModelError::Kind::invalidInput), false},
        {"a failing prediction", modelError(ModelError::Kind::predictionFailed), false},
        {"a failed read", modelError(ModelError::Kind::io), false},
        {"memory exhausted while loading a program", modelError(ModelError::Kind::outOfMemory), true},
        {"a folder that cannot be made", fileError(FileError::Code::fileWriteFileExists), false},
        {"a missing audio backend",
         std::make_exception_ptr(platform::audio::AudioError(
             platform::audio::AudioError::Kind::backendUnavailable, "libquillet_audio_backend.so")),
         false},
        {"memory exhausted", std::make_exception_ptr(std::bad_alloc()), false},
        {"any other failure", std::make_exception_ptr(std::runtime_error("bad weights")), false},
        {"a cancellation", std::make_exception_ptr(CancellationError()), false},
        {"a transient failure", std::make_exception_ptr(DownloadError::stalled("x", 1)), false},
    };
    // Cases that repair are an invalid bundle or output, a missing or corrupt model file, and a
    // ModelError for memory exhausted while loading. A bare std::bad_alloc, a missing backend, a
    // folder that cannot be made, a cancellation and a stall are passed through.
    for (const auto& name : fsmnNames) publishBundle(fsmnRepo, name);
    const std::string damaged = bundleFiles(true).at("model.pt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeBundle(dir / "fsmn-vad" / "FsmnVadPreprocessor.mlmodelc");
        writeBundle(dir / "fsmn-vad" / "FsmnVad.mlmodelc", /*broken=*/true);
        writeFile(dir / "fsmn-vad" / "marker.txt", "x");
        int calls = 0;
        const auto load = [&] {
            // Only the first call fails; a repair shows up as a second call returning 42.
            if (++calls == 1) std::rethrow_exception(c.firstError);
            return 42;
        };
        if (c.repaired) {
            EXPECT_EQ(ModelHub::loadWithRecovery(Repo::fsmnVad, dir.path(), {"FsmnVad.mlmodelc"},
                                                 std::nullopt, DownloadConfig::defaults(), {}, load),
                      42);
            EXPECT_EQ(calls, 2);
        } else {
            try {
                ModelHub::loadWithRecovery(Repo::fsmnVad, dir.path(), {"FsmnVad.mlmodelc"}, std::nullopt,
                                           DownloadConfig::defaults(), {}, load);
                ADD_FAILURE() << "no error";
            } catch (...) {
                // exception_ptr equality means the same exception object, not an equal copy or a
                // wrapper.
                EXPECT_EQ(std::current_exception(), c.firstError) << "the first error comes back unchanged";
            }
            EXPECT_EQ(calls, 1);
        }
        // marker.txt shows that the repair replaced files without clearing the repository folder.
        EXPECT_TRUE(onDisk(dir / "fsmn-vad" / "marker.txt")) << "a repair replaces the damaged files only";
        // The broken model.pt is replaced exactly when the case repairs.
        EXPECT_EQ(readFile(dir / "fsmn-vad" / "FsmnVad.mlmodelc" / "model.pt") == damaged, !c.repaired);
    }
}

// The loader reads a file the caller did not list: when its error names that file, that file comes back
// from the hub, or every later load would fail again.
TEST_F(ModelHubTest, ABadFileTheLoaderNamesIsFetchedAgainThoughNotListed) {
    const std::string good = R"({"layers": 2})";
    for (const auto& name : fsmnNames) publishBundle(fsmnRepo, name);
    hub.addFile(fsmnRepo, "config.json", good);
    TempDir dir;
    for (const auto& name : fsmnNames) writeBundle(dir / "fsmn-vad" / name);
    const fs::path config = dir / "fsmn-vad" / "config.json";
    writeFile(config, "<html>");
    int calls = 0;
    const auto load = [&] {
        ++calls;
        // config.json is not among the listed names, but the error names it, so it is fetched
        // again and the second call succeeds.
        if (readFile(config) != good)
            throw FileError(FileError::Code::fileReadCorruptFile, config, "bad config");
        return 7;
    };
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::fsmnVad, dir.path(), {"FsmnVad.mlmodelc"}, std::nullopt,
                                         DownloadConfig::defaults(), {}, load),
              7);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(readFile(config), good);
    EXPECT_TRUE(onDisk(dir / "fsmn-vad" / "FsmnVadPreprocessor.mlmodelc"))
        << "files the error does not name stay";

    // A named path outside the repository folder is never touched; the listed files, which match the
    // hub, are not fetched again, and the load is not repeated for nothing.
    const fs::path outside = dir / "elsewhere.json";
    writeFile(outside, "x");
    calls = 0;
    hub.clearRequests();
    const auto failing = [&]() -> int {
        ++calls;
        // The named path leaves the repository folder through "..", so nothing is fetched, the
        // file is untouched, and the error comes back after one call.
        throw FileError(FileError::Code::fileReadCorruptFile, dir / "fsmn-vad" / ".." / "elsewhere.json",
                        "bad");
    };
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::fsmnVad, dir.path(), {"FsmnVad.mlmodelc"}, std::nullopt,
                                            DownloadConfig::defaults(), {}, failing),
                 FileError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sortedRequests(hub, "/resolve/").empty());
    EXPECT_TRUE(onDisk(outside));
}

TEST_F(ModelHubTest, SubPathRepositoryLandsWithoutItsPrefix) {
    // lseendAmi's files come from optimized/ami and land without that prefix under ls-eend/ami;
    // the ch variant is not requested.
    const std::string repo = "vocalith/ls-eend-coreml";
    for (const char* step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
        const std::string name = std::string(step) + "/ls_eend_ami_" + step + ".mlmodelc";
        hub.addFile(repo, "optimized/ami/" + name + "/model.json", "{}");
        hub.addFile(repo, "optimized/ami/" + name + "/model.pt", std::string("weights ") + step);
        hub.addFile(
            repo, "optimized/ch/" + std::string(step) + "/ls_eend_ch_" + step + ".mlmodelc/model.json", "{}");
    }
    hub.addFile(repo, "vocab.json", "{\"kept\":true}");  // only at the repository root
    Recorder progress;

    // vocab.json, passed as an extra name, is fetched from the repository root into the same
    // folder.
    ModelHub::download(Repo::lseendAmi, models, std::nullopt, {"vocab.json"}, DownloadConfig::defaults(),
                       progress.handler());
    const fs::path folder = models / "ls-eend" / "ami";
    EXPECT_EQ(readFile(folder / "300ms" / "ls_eend_ami_300ms.mlmodelc" / "model.pt"), "weights 300ms");
    EXPECT_EQ(readFile(folder / "vocab.json"), "{\"kept\":true}");
    EXPECT_FALSE(onDisk(models / "ls-eend" / "ch"));
    EXPECT_TRUE(sortedRequests(hub, "optimized/ch").empty());
    ASSERT_FALSE(progress.values.empty());
    // Five steps of two files plus vocab.json make 11; a plain download ends at 0.5, with no
    // compiling phase.
    EXPECT_EQ(progress.values.back(), (DownloadProgress{0.5, DownloadPhase::downloading(11, 11)}));
}

// Ten voice files go through a handler that counts transfers in flight and records the peak. The
// 40 ms sleep holds each transfer long enough for overlap to show. A limit of 0 is expected to
// behave as 1.
TEST_F(ModelHubTest, SubfolderDownloadBoundsItsTransfers) {
    struct Case {
        int maxConcurrentFiles;
        int expectedAtMost;
    };
    const std::string repo = "vocalith/kokoro-82m";
    for (const Case& c : {Case{4, 4}, Case{0, 1}}) {
        SCOPED_TRACE(c.maxConcurrentFiles);
        TestHub caseHub;
        ScopedEnv caseRegistry{"REGISTRY_URL", caseHub.baseURL()};
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        for (int i = 0; i < 10; ++i) {
            const std::string path = "voices/v" + std::to_string(i) + ".bin";
            const std::string body(100 + i, static_cast<char>('a' + i));
            caseHub.addFile(repo, path, body);
            caseHub.setRoute(TestHub::resolvePath(repo, "main", path),
                             [&, body](const TestHub::RecordedRequest&) {
                                 const int now = ++active;
                                 int seen = peak.load();
                                 // On failure compare_exchange_weak reloads seen, so the loop ends
                                 // once peak is at least now.
                                 while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                 --active;
                                 return TestHub::RawResponse{200, body, "application/octet-stream", {}};
                             });
        }
        caseHub.addFile(repo, "voices/skip/me.bin", "skipped");
        caseHub.addFile(repo, "other/no.bin", "outside");
        Recorder progress;
        DownloadConfig config = DownloadConfig::defaults();
        config.maxConcurrentFiles = c.maxConcurrentFiles;
        TempDir dir;

        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", dir.path(), config, progress.handler(),
                                       [](const std::string& path) { return path == "voices/skip"; });
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(readFile(dir / "voices" / ("v" + std::to_string(i) + ".bin")),
                      std::string(100 + i, static_cast<char>('a' + i)));
        }
        EXPECT_FALSE(onDisk(dir / "voices" / "skip"));
        EXPECT_FALSE(onDisk(dir / "other"));
        EXPECT_LE(peak.load(), c.expectedAtMost);
        if (c.expectedAtMost > 1) {
            // With a limit above one, at least two transfers must have overlapped.
            EXPECT_GE(peak.load(), 2) << "transfers overlap";
        }
        ASSERT_FALSE(progress.values.empty());
        EXPECT_EQ(progress.values.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
        // A sub-folder download has no compiling phase, so downloading spans the whole range from
        // 0 to 1.
        EXPECT_EQ(progress.values.back(), (DownloadProgress{1.0, DownloadPhase::downloading(10, 10)}));
        for (std::size_t i = 2; i < progress.values.size(); ++i) {
            EXPECT_GE(progress.values[i].fractionCompleted, progress.values[i - 1].fractionCompleted);
        }
    }
}

// A pinned repository finds an unmarked folder. The matching pyannote bundle is kept, and the
// broken wespeaker bundle is fetched whole. The unlisted file is removed and the marker is
// written.
TEST_F(ModelHubTest, PinnedRepositoryAdoptsALegacyFolderByContent) {
    const std::string repo = "vocalith/speaker-diarization-coreml";
    const std::string revision = Repo::diarizer.revision();
    publishBundle(repo, "pyannote_segmentation.mlmodelc", false, revision);
    publishBundle(repo, "wespeaker_v2.mlmodelc", false, revision);
    const fs::path folder = models / Repo::diarizer.folderName();
    writeBundle(folder / "pyannote_segmentation.mlmodelc");
    writeBundle(folder / "wespeaker_v2.mlmodelc", /*broken=*/true);
    writeFile(folder / "unlisted.txt", "stale");

    ModelHub::download(Repo::diarizer, models);
    EXPECT_EQ(readFile(folder / ".vocalith-revision"), revision + "\n");
    EXPECT_FALSE(onDisk(folder / "unlisted.txt"));
    EXPECT_EQ(readFile(folder / "wespeaker_v2.mlmodelc" / "model.pt"), bundleFiles().at("model.pt"));
    const auto fetched = sortedRequests(hub, "/resolve/");
    ASSERT_EQ(fetched.size(), 2u) << "the matching bundle is kept, the stale one fetched whole";
    // Sorted, model.json precedes model.pt.
    EXPECT_NE(fetched[0].find("wespeaker_v2.mlmodelc/model.json"), std::string::npos);
}

TEST_F(ModelHubTest, UnsafeListingPathsAreRefusedBeforeAnyWrite) {
    // The listing names a path that climbs out of the repository folder.
    hub.setRoute(TestHub::listingPath(fsmnRepo, "main"), [](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{
            200,
            R"([{"type":"file","path":"../escape.json","size":2,"oid":"0123456789abcdef0123456789abcdef01234567"}])",
            "application/json",
            {}};
    });
    // Refused by the listing or by the download itself; either way nothing is fetched or written.
    EXPECT_ANY_THROW(ModelHub::download(Repo::fsmnVad, models));
    EXPECT_FALSE(onDisk(models / "escape.json"));

    // A sub-folder listing that names a file outside the sub-folder.
    hub.setRoute(TestHub::listingPath("vocalith/kokoro-82m", "main", "voices"), [](const TestHub::
                                                                                       RecordedRequest&) {
        return TestHub::RawResponse{
            200,
            R"([{"type":"file","path":"elsewhere/x.bin","size":2,"oid":"0123456789abcdef0123456789abcdef01234567"}])",
            "application/json",
            {}};
    });
    // A sub-folder listing entry outside voices is refused with UnsafePathError before any file
    // request.
    EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models), PathSafety::UnsafePathError);
    EXPECT_FALSE(onDisk(models / "elsewhere"));
    EXPECT_TRUE(sortedRequests(hub, "/resolve/").empty());
}

TEST_F(ModelHubTest, OfflineDownloadsAreRefusedBeforeAnyRequest) {
    ModelHub::setOfflineMode(true);
    // Returns the operation text the DownloadError carries, or "<no error>" when nothing was
    // thrown.
    const auto operationOf = [](auto&& action) {
        try {
            action();
        } catch (const DownloadError& e) {
            return e.operation();
        }
        return std::string("<no error>");
    };
    // The operation names the repository folder, plus the sub-folder when there is one.
    EXPECT_EQ(operationOf([&] { ModelHub::download(Repo::fsmnVad, models); }), "download(fsmn-vad)");
    EXPECT_EQ(operationOf([&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models); }),
              "download(kokoro/voices)");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelHubTest, ClearCacheRemovesOneRepositoryFolder) {
    writeFile(models / "fsmn-vad" / "a.txt", "x");
    writeFile(models / "campplus" / "b.txt", "y");
    // The second call finds the folder gone and must not throw; the other repository stays.
    ModelHub::clearCache(Repo::fsmnVad, models);
    ModelHub::clearCache(Repo::fsmnVad, models);
    EXPECT_FALSE(onDisk(models / "fsmn-vad"));
    EXPECT_TRUE(onDisk(models / "campplus" / "b.txt"));
}

TEST_F(ModelHubTest, ListingAndFilesTravelOverOneConnection) {
    for (const auto& name : fsmnNames) publishBundle(fsmnRepo, name);
    ModelHub::download(Repo::fsmnVad, models);
    const auto files = sortedRequests(hub, "/resolve/");
    EXPECT_EQ(files.size(), 2 * bundleFiles().size());
    // The listing adds requests beyond the file transfers, and all of them share one connection.
    EXPECT_GT(hub.requests().size(), files.size()) << "the listing comes first";
    EXPECT_EQ(hub.connectionCount(), 1u) << hub.requests().size() << " requests";
}

}  // namespace

// A repair killed mid-transfer leaves its staging folder; the next load removes it, but never the folder of
// a repair still running (it holds a lock on it), and nothing in either counts as the model.
TEST_F(ModelHubTest, ALoadSweepsTheStagingFoldersOfRepairsThatNoLongerRun) {
    const fs::path repoFolder = models / Repo::fsmnVad.folderName();
    writeBundle(repoFolder / "FsmnVad.mlmodelc");
    writeFile(repoFolder / ".repair-stale" / "FsmnVad.mlmodelc" / "model.pt.partial", "half");
    writeFile(repoFolder / ".repair-running" / "FsmnVad.mlmodelc" / "model.pt.partial", "half");
    // An exclusive non-blocking flock on .repair-running holds it the way a repair in progress
    // does.
    const int running = ::open((repoFolder / ".repair-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(::flock(running, LOCK_EX | LOCK_NB), 0);
    // Offline mode shows that the sweep needs no hub access; the load simply returns its value.
    ModelHub::setOfflineMode(true);
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::fsmnVad, models, {"FsmnVad.mlmodelc"}, std::nullopt,
                                         DownloadConfig::defaults(), {}, [] { return 1; }),
              1);
    // The unlocked staging folder is removed, while the locked one keeps its partial file.
    EXPECT_FALSE(onDisk(repoFolder / ".repair-stale"));
    EXPECT_TRUE(onDisk(repoFolder / ".repair-running" / "FsmnVad.mlmodelc" / "model.pt.partial"));
    ::close(running);
    // With the lock released by close, the next load removes .repair-running too, and the model
    // itself stays.
    EXPECT_EQ(ModelHub::loadWithRecovery(Repo::fsmnVad, models, {"FsmnVad.mlmodelc"}, std::nullopt,
                                         DownloadConfig::defaults(), {}, [] { return 2; }),
              2);
    EXPECT_FALSE(onDisk(repoFolder / ".repair-running"));
    EXPECT_TRUE(onDisk(repoFolder / "FsmnVad.mlmodelc" / "model.pt"));
}

}  // namespace vocalith
