/*
 * Tests downloading and loading the two diarizer models against a local test hub. The fixture
 * points REGISTRY_URL at the hub, unsets HF_TOKEN and CI, and sends XDG_DATA_HOME into a temporary
 * directory, so no test touches real user data or the network. publish() must run before any
 * download so the hub has files at the diarizer revision. The tests cover a download followed by a
 * cache-only load, the default folder and configuration, and loading from two explicit model
 * paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Core/DiarizerModels.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

class DiarizerModelsTest : public testing::Test {
protected:
    // Uploads model.json and model.pt under "<name>.mlmodelc/" for each of the two model names,
    // four files in all, tagged with Repo::diarizer.revision() so a download at that revision
    // finds them.
    void publish() {
        for (const char* name : {"pyannote_segmentation", "wespeaker_v2"}) {
            for (const char* file : {"model.json", "model.pt"}) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, quillet::test::tinyBundleFiles().at(file), {},
                            Repo::diarizer.revision());
            }
        }
    }

    TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // Both variables are cleared so defaults don't depend on the outer environment; CI in
    // particular changes the default compute units, as the second test shows.
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv ci{"CI", std::nullopt};
    TempDir temp;
    // Declared after temp because members initialise in declaration order and this one reads
    // temp's path.
    ScopedEnv data{"XDG_DATA_HOME", (temp / "data").string()};
    const std::string repo = Repo::diarizer.remotePath();
};

TEST_F(DiarizerModelsTest, FetchesOnceThenLoadsFromTheCache) {
    publish();
    const fs::path folder = temp / "Models" / "speaker-diarization";
    const auto models = DiarizerModels::download(folder);
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, ml::ComputeUnits::all);
    EXPECT_GT(models.compilationDuration, 0.0);
    // Each required model must have its model.json inside the target folder after download.
    for (const auto& name : DiarizerModels::requiredModelNames()) EXPECT_TRUE(fs::exists(folder / name / "model.json"));

    // Both present: no request, and a configuration's compute units reach both models.
    hub.clearRequests();
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    // Both models are already in the folder, so this load must run without any hub request; it
    // also passes an explicit cpuAndGPU configuration.
    const auto again = DiarizerModels::load(folder, configuration);
    EXPECT_EQ(again.embeddingModel->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DiarizerModelsTest, DefaultFolderAndConfiguration) {
    publish();
    // The default directory is built from XDG_DATA_HOME: temp/data, then
    // Vocalith/Models/speaker-diarization.
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), temp / "data" / "Vocalith" / "Models" / "speaker-diarization");
    DiarizerModels::downloadIfNeeded();
    EXPECT_TRUE(fs::exists(DiarizerModels::defaultModelsDirectory() / "wespeaker_v2.mlmodelc" / "model.pt"));

    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    // Setting CI to "true" switches the default to cpuAndNeuralEngine, and the argument-free
    // load() uses that default together with the folder downloadIfNeeded() just filled.
    const ScopedEnv onCi{"CI", "true"};
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(DiarizerModels::load().segmentationModel->configuration().computeUnits,
              ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(DiarizerModelsTest, LoadsTwoLocalModelsOrPassesTheFirstFailureOn) {
    publish();
    const fs::path folder = temp / "Models" / "speaker-diarization";
    DiarizerModels::download(folder);
    const auto local = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    EXPECT_TRUE(local.segmentationModel && local.embeddingModel);
    // A missing segmentation path makes load throw ModelError even though the embedding path is
    // valid.
    EXPECT_THROW(DiarizerModels::load(temp / "missing.mlmodelc", folder / "wespeaker_v2.mlmodelc"), ml::ModelError);
}

}  // namespace
}  // namespace vocalith
