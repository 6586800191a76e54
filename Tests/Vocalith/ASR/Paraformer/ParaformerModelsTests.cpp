/*
 * Tests how Paraformer model bundles are found, loaded and downloaded for the fp16 and int8
 * precisions, with XDG_DATA_HOME pointed at a temporary folder. The first test fills a model
 * folder piece by piece while offline. It checks which model each error names, the compute units
 * each model gets, and that an uncompiled encoder package counts as present once it has been
 * loaded. It also checks that a partial file makes the folder incomplete only for its own
 * precision. The second test serves the repository from a local hub and checks that a second
 * downloadAndLoad sends no requests.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Paraformer/ParaformerModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// Every bundle here is the same pass-through model; the tests only care whether a bundle exists at
// a path, not what it computes.
void writeBundle(const fs::path& folder) {
    quillet::test::writePassThroughModel(folder, "y");
}

// Turns both outcomes into a string so that one EXPECT_EQ can check either the error text or
// success. Exceptions other than ASRError are not caught and fail the test.
std::string loadFailure(const fs::path& folder, const ParaformerPrecision& precision) {
    try {
        ParaformerModels::load(folder, precision);
    } catch (const ASRError& error) {
        return error.description();
    }
    return "loaded";
}

TEST(ParaformerModelsTest, LoadsBundlesOrPackagesAndNamesWhatIsMissing) {
    // The offline switch is process-wide, so it is turned back off at the end of the test.
    HFClient::setOfflineMode(true);  // nothing here may reach the network
    quillet::test::TempDir temp;
    // With the data home under temp, the default Paraformer folder resolves to the path built on
    // the next line. The download check at the end of this block depends on that.
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const fs::path folder = temp / "Vocalith" / "Models" / "paraformer-large-zh";
    writeBundle(folder / "ParaformerPreprocessor.mlmodelc");
    // With only the preprocessor present, the error names the encoder. For int8 it names the
    // encoder file with the _int8 suffix, so the precision picks which file is looked for.
    EXPECT_EQ(loadFailure(folder, ParaformerPrecision::fp16),
              "ASR processing failed: Paraformer model not found: ParaformerEncoder");
    EXPECT_EQ(loadFailure(folder, ParaformerPrecision::int8),
              "ASR processing failed: Paraformer model not found: ParaformerEncoder_int8");

    // The encoder is given as an .mlpackage, not a compiled .mlmodelc. modelsExist therefore
    // reports false before load and true after it, because load compiles the package beside it.
    writeBundle(folder / "ParaformerEncoder.mlpackage");
    writeBundle(folder / "ParaformerCifAlphas.mlmodelc");
    writeBundle(folder / "ParaformerDecoder.mlmodelc");
    std::ofstream(folder / "vocab.json") << R"(["<blank>", "<s>", "</s>", "▁he"])";
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    const ParaformerModels models = ParaformerModels::load(folder, ParaformerPrecision::fp16);
    // The preprocessor is limited to the CPU, while the encoder and decoder may also use the
    // neural engine.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.size(), 4u);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16))
        << "the package was compiled beside it";
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    // The folder is complete, so download returns it at once; in offline mode, any fetch would
    // fail instead.
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16), folder) << "complete: no download";

    // A download cut short leaves a partial file: the folder is not complete, and the other precision's
    // models do not matter.
    const fs::path program = folder / "ParaformerDecoder.mlmodelc" / "model.pt";
    // Renaming model.pt to model.pt.partial mimics an interrupted download, and the rename back
    // restores completeness.
    fs::rename(program, program.string() + ".partial");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    fs::rename(program.string() + ".partial", program);
    // This partial file belongs to the int8 encoder, so the fp16 check below still passes.
    writeBundle(folder / "ParaformerEncoder_int8.mlmodelc");
    fs::rename(folder / "ParaformerEncoder_int8.mlmodelc" / "model.pt",
               folder / "ParaformerEncoder_int8.mlmodelc" / "model.pt.partial");
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    HFClient::setOfflineMode(false);
}

// The first load fetches the repository from the hub; the next finds it complete and asks for nothing.
TEST(ParaformerModelsTest, DownloadAndLoadFetchesTheRepositoryOnce) {
    quillet::test::TempDir temp;
    quillet::test::TestHub hub;
    // REGISTRY_URL sends every hub request to the local test hub, and the unset HF_TOKEN keeps a
    // real token out of the requests.
    const quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    const quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const std::string repo = Repo::paraformerLargeZh.remotePath();
    // The hub serves all six bundles, including both int8 variants, each as the tiny bundle's
    // model.json and model.pt at the pinned repository revision.
    for (const char* name : {"ParaformerPreprocessor", "ParaformerEncoder", "ParaformerEncoder_int8",
                             "ParaformerCifAlphas", "ParaformerDecoder", "ParaformerDecoder_int8"}) {
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(repo, std::string(name) + ".mlmodelc/" + file,
                        quillet::test::tinyBundleFiles().at(file), {}, Repo::paraformerLargeZh.revision());
        }
    }
    hub.addFile(repo, "vocab.json", R"(["<blank>", "<s>", "</s>", "a"])", {},
                Repo::paraformerLargeZh.revision());
    const ParaformerModels models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
    EXPECT_TRUE(models.preprocessor && models.encoder && models.cifAlphas && models.decoder);
    EXPECT_EQ(models.vocabulary.at(3), "a");
    EXPECT_TRUE(ParaformerModels::modelsExist(
        temp / "Vocalith" / "Models" / Repo::paraformerLargeZh.folderName(), ParaformerPrecision::fp16));
    // Requests are cleared first, so the empty list afterwards shows that the second call found
    // the folder complete and fetched nothing.
    hub.clearRequests();
    EXPECT_EQ(ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16).vocabulary.size(), 4u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(ParaformerModelsTest, PrecisionRawValues) {
    EXPECT_EQ(ParaformerPrecision::fromRawValue("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(ParaformerPrecision::fromRawValue("fp16"), ParaformerPrecision::fp16);
    // Unknown raw values give an empty optional rather than throwing.
    EXPECT_FALSE(ParaformerPrecision::fromRawValue("fp32"));
}

}  // namespace
}  // namespace vocalith
