/*
 * Checks NeuTtsModels::load against a local TestHub. It covers a first download, reuse of the
 * cache with no requests, and fetching back a single missing speaker file. It also covers failure
 * on a speaker the hub lacks, and fetching again a model bundle, tokenizer or speaker file that no
 * longer loads or parses. The fixture points REGISTRY_URL at the hub and HOME at a temporary
 * folder. Its loader records each bundle name with its compute units, and it can throw ModelError
 * for one chosen bundle a set number of times.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "NeuTtsFixtures.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/AssetDownloader.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsModels.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using namespace neuttstest;
using platform::ml::ComputeUnits;
using quillet::test::ScopedEnv;
using quillet::test::TestHub;

class NeuTtsModelsTest : public ::testing::Test {
  protected:
    NeuTtsModelsTest() {
        settings.loader = [this](const fs::path& bundle,
                                 const platform::ml::ModelConfiguration& configuration) {
            const std::string name = bundle.filename().string();
            loaded.emplace_back(name, configuration.computeUnits);
            // Throws for the bundle named by failing until failures reaches zero, then loads as
            // usual.
            if (name == failing && failures > 0) {
                --failures;
                throw platform::ml::ModelError(platform::ml::ModelError::Kind::invalidBundle, "bad " + name);
            }
            return platform::ml::FunctionModel::make(
                {}, [](const auto&, auto*) { return platform::ml::FeatureProvider{}; });
        };
    }

    // Puts every required model's files, the tokenizer and one speaker reference per name on the
    // hub; each reference's text is the speaker's name, which lets tests tell the files apart.
    void serve(const std::vector<std::string>& speakers = {"alder", "briar", "cove", "fern"}) {
        for (const std::string& name : ModelNames::NeuTts::requiredModels()) {
            hub.addFile(repo, name + "/model.json", "{}");
            hub.addFile(repo, name + "/model.pt", "x");
        }
        hub.addFile(repo, "tokenizer.json", tokenizerJson().dump());
        for (const std::string& speaker : speakers)
            hub.addFile(repo, "samples/" + speaker + ".json",
                        NeuTtsPrompt::SpeakerReference{{1, 2}, speaker}.encode());
    }
    NeuTtsModels load() { return NeuTtsModels::load(temp.path(), {}, settings); }
    // Keeps only file downloads, trimmed so they start at "/resolve/".
    std::vector<std::string> fetched() const {
        std::vector<std::string> paths;
        for (const TestHub::RecordedRequest& request : hub.requests())
            if (request.path.find("/resolve/") != std::string::npos)
                paths.push_back(request.path.substr(request.path.find("/resolve/")));
        return paths;
    }
    fs::path repoDir() const { return temp / "neutts-2e"; }

    quillet::test::TempDir temp{"neutts-models"};
    TestHub hub;
    // Members initialize in declaration order, so hub exists before its baseURL is read here;
    // HF_TOKEN starts out unset.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv home{"HOME", temp.path().string()};
    const std::string repo = Repo::neuTts.remotePath();
    NeuTtsModels::Settings settings;
    std::vector<std::pair<std::string, ComputeUnits>> loaded;
    std::string failing;
    int failures = 0;
};

TEST_F(NeuTtsModelsTest, DownloadsFetchesTheSpeakersThenLoadsFromTheCache) {
    serve();
    const NeuTtsModels models = load();
    EXPECT_EQ(models.repoDir, repoDir());
    // The bundles load in this order, each with its own compute units.
    EXPECT_EQ(loaded, (std::vector<std::pair<std::string, ComputeUnits>>{
                          {"LM-Prefill-T768-M2048-fp16.mlmodelc", ComputeUnits::all},
                          {"LM-Decode-M2048-fp16-stateful.mlmodelc", ComputeUnits::cpuAndGPU},
                          {"NeuCodec-Decoder-fp16.mlmodelc", ComputeUnits::cpuAndNeuralEngine}}));
    EXPECT_EQ(models.tokenizer->specialId("<|speech_0|>"), kSpeechBase);
    EXPECT_EQ(
        NeuTtsPrompt::SpeakerReference::decode(quillet::test::readFile(repoDir() / "samples/fern.json")).text,
        "fern");

    hub.clearRequests();
    // Everything is cached now, so a second load sends no requests.
    load();
    EXPECT_TRUE(hub.requests().empty());

    // With one speaker file gone the repository is checked again, and only that file is fetched.
    fs::remove(repoDir() / "samples/cove.json");
    hub.clearRequests();
    ScopedEnv secret{"HF_TOKEN", "secret"};
    load();
    const std::vector<std::string> paths = fetched();
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                            [](const std::string& p) { return p.find("samples/") != std::string::npos; }),
              1);
    EXPECT_EQ(paths.back(), "/resolve/main/samples/cove.json");
    // Even with HF_TOKEN set, the request for cove.json carries no Authorization header.
    EXPECT_FALSE(hub.requests().back().header("Authorization"));
}

TEST_F(NeuTtsModelsTest, AMissingSpeakerFileFailsWithItsName) {
    serve({"alder", "briar", "fern"});
    try {
        load();
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Unexpected response (status 404) while downloading neutts samples/cove.json");
        EXPECT_EQ(error.statusCode(), 404);
    }
    // Speakers fetched before the failure stay.
    EXPECT_TRUE(fs::exists(repoDir() / "samples/briar.json"));
    // The load stops at cove's 404, so fern, which comes after cove, is never written.
    EXPECT_FALSE(fs::exists(repoDir() / "samples/fern.json"));
}

TEST_F(NeuTtsModelsTest, ABrokenModelTokenizerOrSpeakerIsFetchedAgainUnlessOffline) {
    serve();
    load();
    const fs::path decode = repoDir() / ModelNames::NeuTts::decodeFile;
    quillet::test::writeFile(decode / "model.json", "broken");
    failing = std::string(ModelNames::NeuTts::decodeFile);

    // Offline the damage is reported and the files stay as they are.
    failures = 1;
    // The damaged bundle makes the loader throw once; offline, this is reported as modelDamaged
    // and nothing is fetched.
    ModelHub::setOfflineMode(true);
    try {
        load();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelDamaged);
    }
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(quillet::test::readFile(decode / "model.json"), "broken");

    // Online the broken file is replaced by the hub's copy and the bundle loaded a second time.
    failures = 1;
    // failures is set again because the offline attempt used it up; the online load now fails
    // once, fetches model.json again and loads the bundle a second time.
    hub.clearRequests();
    loaded.clear();
    EXPECT_NO_THROW(load());
    EXPECT_EQ(quillet::test::readFile(decode / "model.json"), "{}");
    const std::vector<std::string> paths = fetched();
    EXPECT_NE(std::find(paths.begin(), paths.end(),
                        "/resolve/main/LM-Decode-M2048-fp16-stateful.mlmodelc/model.json"),
              paths.end());
    // Two loads of the decode bundle: the one that failed and the one after the refetch.
    EXPECT_EQ(std::count_if(loaded.begin(), loaded.end(),
                            [&](const auto& entry) { return entry.first == failing; }),
              2);

    // A tokenizer or a speaker file that does not parse is fetched again too.
    quillet::test::writeFile(repoDir() / "tokenizer.json", "{");
    // A body that is not speaker JSON counts as broken too, like the truncated tokenizer above.
    quillet::test::writeFile(repoDir() / "samples/briar.json", "<html>rate limited</html>");
    EXPECT_EQ(load().tokenizer->specialId("<|TEXT_PROMPT_START|>"), kTextStart);
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::read(repoDir() / "samples/briar.json").text, "briar");
}

}  // namespace
}  // namespace vocalith
