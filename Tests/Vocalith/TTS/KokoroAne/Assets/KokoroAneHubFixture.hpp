#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith::kokoroanetest {

namespace fs = std::filesystem;

// A description that declares a flexible input, as current stage bundles do, or only fixed shapes.
inline std::string bundleDescription(bool flexible) {
    return flexible ? R"({"inputs":[{"name":"x","dataType":"float32","shape":[1,8],"shapeRange":[[1,1],[1,512]]}]})"
                    : R"({"inputs":[{"name":"x","dataType":"float32","shape":[1,8]}]})";
}

inline void writeBundle(const fs::path& bundle, bool flexible) {
    quillet::test::writeFile(bundle / "model.json", bundleDescription(flexible));
    quillet::test::writeFile(bundle / "model.pt", "pt");
}

// The text of the error the body throws, or "no error".
inline std::string failureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// A temporary home (the default models folder lies in it), a models folder, and the hub on 127.0.0.1.
class KokoroHubFixture : public ::testing::Test {
protected:
    void TearDown() override {
        HFClient::setOfflineMode(false);
        ModelRegistry::setRepoOverrides({});
    }

    // The legacy repository files of a Kokoro repository case, served below its sub-folder.
    void serveLegacyRepository(const Repo& repo, bool flexible = true) {
        const std::string sub = *repo.subPath() + "/";
        for (const std::string& name : ModelNames::getRequiredModelNames(repo, std::nullopt)) {
            if (name.ends_with(".mlmodelc")) {
                hub.addFile(repo.remotePath(), sub + name + "/model.json", bundleDescription(flexible));
                hub.addFile(repo.remotePath(), sub + name + "/model.pt", "pt");
            } else {
                hub.addFile(repo.remotePath(), sub + name, "data of " + name);
            }
        }
    }
    void writeLegacyRepository(const fs::path& folder, const Repo& repo, bool flexible = true) {
        for (const std::string& name : ModelNames::getRequiredModelNames(repo, std::nullopt)) {
            if (name.ends_with(".mlmodelc"))
                writeBundle(folder / name, flexible);
            else
                quillet::test::writeFile(folder / name, "data of " + name);
        }
    }

    quillet::test::TempDir temp{"kokoro-assets"};
    quillet::test::TestHub hub;
    quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    quillet::test::ScopedEnv otherRegistry{"MODEL_REGISTRY_URL", std::nullopt};
    quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    quillet::test::ScopedEnv home{"HOME", temp.path().string()};
    const fs::path models = temp / "models";
    const std::string kokoroRepo = Repo::kokoroAne.remotePath();
};

}  // namespace vocalith::kokoroanetest
