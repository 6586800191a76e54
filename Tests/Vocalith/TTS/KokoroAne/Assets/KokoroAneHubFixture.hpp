#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Crypto/Digest.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"
#include "Vocalith/TTS/KokoroAne/Assets/KokoroAneV3Assets.hpp"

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

inline std::string voiceBytes(float value) {
    std::vector<float> values(510 * 256, value);
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// A Kokoro repository with v3 files for one language at one commit and base packages at another, and
// pins that match it: what the pinned assets must find, fetch and prove.
struct V3Repository {
    std::string repo;
    std::string v3Revision = std::string(40, 'a');
    std::string baseRevision = std::string(40, 'b');
    std::string language = "en";           // manifest "language"
    std::string baseDirectory = "ANE";     // manifest "directory"
    std::string prefix = "ANE-v3";         // where the language's files lie
    std::map<std::string, std::string> v3Files;    // path below the prefix -> bytes
    std::map<std::string, std::string> baseFiles;  // full path -> bytes
    std::vector<std::string> unselected = {"fast/KokoroAlbert_32.mlmodelc/model.mil", "voices/a.bin", "README.md"};
    std::string manifest;

    explicit V3Repository(std::string repository, const std::string& variant = "english") : repo(std::move(repository)) {
        if (variant == "mandarin") language = "zh", baseDirectory = "ANE-zh", prefix = "ANE-v3/zh";
        if (variant == "japanese") language = "ja", prefix = "ANE-v3/ja";
        v3Files["fast/native-source.json"] = "{\"native\": true}";
        for (const char* name : {"fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator",
                                 "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"}) {
            v3Files[std::string(name) + ".mlpackage/model.json"] = std::string("{\"package\": \"") + name + "\"}";
            v3Files[std::string(name) + ".mlpackage/model.pt"] = std::string("program of ") + name;
        }
        for (const std::string& prefixPath : basePrefixes())
            for (const char* file : {"model.json", "model.pt"}) baseFiles[prefixPath + file] = prefixPath + file + " bytes";
        baseFiles[baseDirectory + "/KokoroAlbert.mlmodelc/model.mil"] = "not a base file";
        baseFiles["ANE/vocab.json"] = "{\"a\": 1}";
        baseFiles["ANE/af_heart.bin"] = voiceBytes(0.5f);
        baseFiles["ANE-zh/voices/zf_001.bin"] = voiceBytes(0.25f);
        baseFiles["ANE-ja/voices/jf_alpha.bin"] = voiceBytes(0.125f);
        buildManifest();
    }

    std::vector<std::string> basePrefixes() const {
        KokoroAneV3Assets::Manifest m;
        m.base.directory = baseDirectory;
        m.base.models = {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody",
                         "KokoroNoise_v2", "KokoroVocoder",  "KokoroTail"};
        return KokoroAneV3Assets::basePackagePrefixes(m);
    }

    void buildManifest(int schemaVersion = 1) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& [path, bytes] : v3Files)
            files.push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", platform::crypto::sha256Hex(bytes)}});
        for (const std::string& path : unselected)
            files.push_back({{"path", path}, {"bytes", 1}, {"sha256", std::string(64, '0')}});
        manifest = nlohmann::json{{"schema_version", schemaVersion},
                                  {"language", language},
                                  {"base",
                                   {{"repo_id", Repo::kokoroAne.remotePath()},
                                    {"revision", baseRevision},
                                    {"directory", baseDirectory},
                                    {"models", {"KokoroTail", "KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment",
                                                "KokoroProsody", "KokoroNoise_v2", "KokoroVocoder"}}}},
                                  {"files", files}}
                       .dump(1);
    }

    // Git-hashed files for half the base packages, large-file storage for the rest.
    void serve(quillet::test::TestHub& hub) const {
        hub.addFile(repo, prefix + "/manifest.json", manifest, {}, v3Revision);
        for (const auto& [path, bytes] : v3Files) hub.addFile(repo, prefix + "/" + path, bytes, {}, v3Revision);
        bool lfs = false;
        for (const auto& [path, bytes] : baseFiles) {
            hub.addFile(repo, path, bytes, {.lfs = lfs}, baseRevision);
            lfs = !lfs;
        }
    }

    KokoroAneV3Assets::Pins pins() const {
        KokoroAneV3Assets::Pins pins;
        pins.v3Revision = v3Revision;
        pins.baseRevision = baseRevision;
        const std::string digest = platform::crypto::sha256Hex(manifest);
        pins.englishManifestSha256 = pins.mandarinManifestSha256 = pins.japaneseManifestSha256 = digest;
        pins.englishVocabBytes = baseFiles.at("ANE/vocab.json").size();
        pins.englishVocabSha256 = platform::crypto::sha256Hex(baseFiles.at("ANE/vocab.json"));
        return pins;
    }
};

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
