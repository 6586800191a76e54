#pragma once

// A temporary models folder and home, the test hub as the registry, and a loader that records the
// bundles asked for and hands out empty scripted models.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/SafetensorsWriter.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/TTS/Shared/TtsModelFolder.hpp"

namespace vocalith::chatterboxtest {

inline std::string bytesText(const quillet::test::SafetensorsWriter& writer) {
    const std::vector<uint8_t> bytes = writer.build();
    return std::string(bytes.begin(), bytes.end());
}

class ChatterboxHubTest : public ::testing::Test {
protected:
    TtsModelFolder::Loader recordingLoader() {
        return [this](const std::filesystem::path& bundle, const platform::ml::ModelConfiguration& configuration) {
            loaded.push_back(bundle.filename().string());
            EXPECT_EQ(configuration.computeUnits, platform::ml::ComputeUnits::cpuAndGPU);
            return platform::ml::FunctionModel::make({}, [](const auto&, auto*) { return platform::ml::FeatureProvider{}; });
        };
    }

    quillet::test::TempDir temp{"chatterbox-hub"};
    quillet::test::TestHub hub;
    quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    quillet::test::ScopedEnv home{"HOME", temp.path().string()};
    std::vector<std::string> loaded;
};

}  // namespace vocalith::chatterboxtest
