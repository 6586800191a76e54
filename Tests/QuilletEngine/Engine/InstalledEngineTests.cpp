#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineProcess.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::TestHub;

const char* const kBackends[] = {"libquillet_ml_torch.so", "libquillet_audio_backend.so", "libquillet_net_backend.so",
                                 "libquillet_digest_backend.so", "libquillet_capture_backend.so"};

// Every regular file below `root` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = readFile(entry.path());
    }
    return files;
}

// The engine as a package installs it: <prefix>/bin/quillet-engine with its backends in <prefix>/lib,
// far from the build folder that made it.
class InstalledEngine : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temp / "bin");
        fs::create_directories(temp / "lib");
        fs::copy_file(test::enginePath(), program);
        for (const char* backend : kBackends) fs::create_symlink(buildFolder / backend, temp / "lib" / backend);
        const std::string revision = vocalith::Repo::diarizer.revision();
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
            for (const auto& [file, bytes] : test::tinyBundleFiles()) {
                hub.addFile(diarizerRepo, std::string(name) + ".mlmodelc/" + file, bytes, {}, revision);
            }
        }
        hub.addFile(diarizerRepo, "plda-parameters.json", test::pldaParametersJson(), {}, revision);
        test::writeWavFile(temp / "in.wav", 16000, 1, std::vector<float>(1600, 0.25f));
    }

    test::EngineRun run(const std::vector<std::string>& words) {
        test::EngineOptions options;
        options.program = program;
        options.cwd = temp.path();
        // A released engine ignores both: neither may rescue it when its own backends are missing.
        options.env = {{"QUILLET_BACKEND_DIR", buildFolder.string()},
                       {"REGISTRY_URL", hub.baseURL()},
                       {"MODEL_REGISTRY_URL", std::nullopt},
                       {"HF_TOKEN", std::nullopt},
                       {"QUILLET_MODELS_DIR", models.string()}};
        return test::runEngine(words, options);
    }

    static std::string errorMessage(const test::EngineRun& run) {
        const auto at = run.err.rfind("{\"error\"");
        return at == std::string::npos ? run.err : json::parse(run.err.substr(at))["error"].value("message", "");
    }

    const std::string diarizerRepo = vocalith::Repo::diarizer.remotePath();
    const fs::path buildFolder = test::enginePath().parent_path();
    TestHub hub;
    TempDir temp;
    const fs::path program = temp / "bin" / "quillet-engine";
    const fs::path models = temp / "Models";
};

TEST_F(InstalledEngine, UsesTheBackendsOfItsOwnInstallationAndNoOthers) {
    auto result = run({"models", "download", "--diarization"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    result = run({"encode", "--input", "in.wav", "--out", "out.m4a"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    for (const char* backend : kBackends) fs::remove(temp / "lib" / backend);
    const auto cache = snapshot(models);
    hub.clearRequests();

    // The model backend missing: its own error, and a good cache is kept rather than fetched again (the
    // diarizer's download loads its models).
    result = run({"models", "download", "--diarization"});
    EXPECT_EQ(result.exitCode, 6) << result.err;
    EXPECT_NE(errorMessage(result).find("libquillet_ml_torch.so"), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(models), cache);
    EXPECT_TRUE(hub.requests().empty());

    // The audio backend missing: its own error, and the input and the cache as they were.
    result = run({"encode", "--input", "in.wav", "--out", "again.m4a"});
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_NE(errorMessage(result).find("libquillet_audio_backend.so"), std::string::npos) << result.err;
    EXPECT_FALSE(fs::exists(temp / "again.m4a"));
    EXPECT_EQ(snapshot(models), cache);

    // The network backend missing: a download names it and asks nothing of the hub.
    result = run({"models", "download", "--asr"});
    EXPECT_EQ(result.exitCode, 6) << result.err;
    EXPECT_NE(errorMessage(result).find("libquillet_net_backend.so"), std::string::npos) << result.err;
    EXPECT_EQ(snapshot(models), cache);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace quillet
