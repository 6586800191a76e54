/*
 * Checks, against a local test hub, that each unified recogniser (offline or streaming, int8 or
 * fp16) downloads only its own encoder plus the decoder, joint and vocabulary, then loads and
 * finishes an empty stream. The hub is given tiny bundle files for every encoder variant, so the
 * test can see which ones were fetched. Each case uses its own root under one temporary folder.
 * Its first load must therefore download, and its second must be served from what the first
 * installed, which shows as an unchanged hub request count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "TinyUnifiedModels.hpp"
#include "Vocalith/ASR/Parakeet/Unified/StreamingUnifiedAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedAsrManager.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;

// Names, not full paths, of the entries directly in `folder` whose extension is .mlmodelc; a set,
// so the comparison ignores listing order.
std::set<std::string> modelFolders(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".mlmodelc") names.insert(entry.path().filename().string());
    }
    return names;
}

// The repository holds every encoder; each recogniser fetches only its own with the shared files, then
// loads from the folder it filled.
TEST(UnifiedModelsHubTest, EachRecogniserFetchesItsOwnEncoderAndLoads) {
    quillet::test::TestHub hub;
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    // Runs with no HF_TOKEN value.
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    // Downloads are allowed only with offline mode off; the test turns it back on at its end.
    HFClient::setOfflineMode(false);
    const Repo repo = Repo::parakeetUnified;
    const std::string decoder = "parakeet_unified_decoder.mlmodelc";
    const std::string joint = "parakeet_unified_joint_decision_single_step.mlmodelc";
    // The streaming 70_7_7 encoder is served but matched by no case, so the exact-set check below
    // would catch a recogniser that fetches every encoder.
    for (const std::string& name :
         {std::string("parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"),
          std::string("parakeet_unified_encoder_streaming_70_13_13.mlmodelc"),
          std::string("parakeet_unified_encoder_streaming_70_7_7_int8.mlmodelc"),
          std::string("parakeet_unified_encoder_int8.mlmodelc"), std::string("parakeet_unified_encoder.mlmodelc"),
          decoder, joint}) {
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(repo.remotePath(), name + "/" + file, quillet::test::tinyBundleFiles().at(file));
        }
    }
    hub.addFile(repo.remotePath(), "vocab.json", R"({"0": "▁a", "1024": "<blank>"})");
    hub.addFile(repo.remotePath(), "metadata.json", "{}");

    struct Case {
        const char* name;
        bool streaming;
        UnifiedEncoderPrecision precision;
        std::string encoder;
    };
    const std::vector<Case> cases{
        {"offline int8", false, UnifiedEncoderPrecision::int8, "parakeet_unified_encoder_int8.mlmodelc"},
        {"offline fp16", false, UnifiedEncoderPrecision::fp16, "parakeet_unified_encoder.mlmodelc"},
        {"streaming int8", true, UnifiedEncoderPrecision::int8,
         "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
        {"streaming fp16", true, UnifiedEncoderPrecision::fp16,
         "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"},
    };
    // Loads into `root` and finishes an empty stream, which needs every model installed.
    const auto loadAndUse = [](const Case& c, const fs::path& root) {
        if (c.streaming) {
            // Both kinds use unifiedConfig(13, 13), which the streaming cases expect to select the
            // 70_13_13 encoders.
            StreamingUnifiedAsrManager manager(std::nullopt, test::unifiedConfig(13, 13), c.precision);
            manager.loadModels(root, std::nullopt);
            EXPECT_EQ(manager.finish(), "");
        } else {
            UnifiedAsrManager manager(std::nullopt, test::unifiedConfig(13, 13), c.precision);
            manager.loadModels(root, std::nullopt);
            EXPECT_EQ(manager.finish(), "");
        }
    };
    quillet::test::TempDir temp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = temp / c.name;
        ASSERT_NO_THROW(loadAndUse(c, root));
        const fs::path folder = root / repo.folderName();
        // Exactly three model folders, the case's encoder, decoder and joint; any extra encoder
        // fails the check.
        EXPECT_EQ(modelFolders(folder), (std::set<std::string>{c.encoder, decoder, joint}));
        EXPECT_TRUE(fs::exists(folder / "vocab.json"));
        // A second load is served from the cache.
        const std::size_t requests = hub.requests().size();
        ASSERT_NO_THROW(loadAndUse(c, root));
        EXPECT_EQ(hub.requests().size(), requests);
    }
    HFClient::setOfflineMode(true);
}

}  // namespace
}  // namespace vocalith
