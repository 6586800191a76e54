/*
 * Checks the default model configuration and where model folders are placed. The folder is
 * "Vocalith/Models" under XDG_DATA_HOME when that is an absolute path, and under HOME/.local/share
 * otherwise. A repository's folder name, or a plain string, is appended as a subfolder, while an
 * empty optional adds nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "Support/TempDir.hpp"
#include "Vocalith/Shared/MLModelConfigurationUtils.hpp"

using platform::ml::ComputeUnits;
using quillet::test::ScopedEnv;
using vocalith::MLModelConfigurationUtils;

namespace {
// Any type with folderName() can name the subfolder.
struct FakeRepo {
    std::string folderName() const { return "parakeet-tdt-0.6b-v3-coreml"; }
};
}  // namespace

TEST(MLModelConfigurationUtils, DefaultConfigurationIsFreshEachTime) {
    auto first = MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(first.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(first.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(first.functionName);
    // Changing the returned copy does not affect later calls.
    first.computeUnits = ComputeUnits::cpuOnly;
    EXPECT_EQ(MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::all).computeUnits, ComputeUnits::all);
}

TEST(MLModelConfigurationUtils, ModelsDirectoryFollowsTheDataFolder) {
    {
        ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/srv/data/Vocalith/Models");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(FakeRepo{}),
                  "/srv/data/Vocalith/Models/parakeet-tdt-0.6b-v3-coreml");
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::optional<FakeRepo>()),
                  "/srv/data/Vocalith/Models");
    }
    ScopedEnv home("HOME", "/home/someone");
    // An empty or relative XDG_DATA_HOME is ignored, and the HOME fallback is used.
    for (const char* unusable : {"", "relative/data"}) {
        ScopedEnv data("XDG_DATA_HOME", std::string(unusable));
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory("repo"),
                  "/home/someone/.local/share/Vocalith/Models/repo");
    }
    // With XDG_DATA_HOME unset the path is the same on every call.
    ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
    const auto path = MLModelConfigurationUtils::defaultModelsDirectory(FakeRepo{});
    EXPECT_EQ(path, MLModelConfigurationUtils::defaultModelsDirectory(FakeRepo{}));
    EXPECT_FALSE(std::filesystem::exists(path));  // computing the path creates nothing
}
