/*
 * Tests for CanaryModels: loading each precision from a model folder, naming the first missing
 * model, choosing compute units per precision, reading the vocabulary into a tokenizer, and
 * downloading from a hub. The first test builds the folder from pass-through models in offline
 * mode, so nothing is fetched. The second serves tiny bundle files from a local TestHub and
 * inspects the requests that reach it. ScopedEnv points XDG_DATA_HOME at a temp directory, so the
 * resolved model folder is temp/Vocalith/Models/canary-1b-v2.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Canary/CanaryManager.hpp"
#include "Vocalith/ASR/Canary/CanaryModels.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;

// Runs CanaryModels::load and returns the ASRError description, or "loaded" when nothing is
// thrown, so the tests can compare failure text as a string; exceptions of other types pass
// through.
std::string loadFailure(const fs::path& folder, const CanaryPrecision& precision) {
    try {
        CanaryModels::load(folder, precision);
    } catch (const ASRError& error) {
        return error.description();
    }
    return "loaded";
}

TEST(CanaryModelsTest, LoadsEachPrecisionWithItsComputeUnitsAndNamesWhatIsMissing) {
    HFClient::setOfflineMode(true);  // nothing here may reach the network
    quillet::test::TempDir temp;
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const fs::path folder = temp / "Vocalith" / "Models" / "canary-1b-v2";
    quillet::test::writePassThroughModel(folder / "Preprocessor.mlmodelc", "y");
    // With only the preprocessor present, each precision names its own encoder first: "Encoder"
    // for fp16 and "EncoderInt4" for int4.
    EXPECT_EQ(loadFailure(folder, CanaryPrecision::fp16),
              "ASR processing failed: Canary model not found: Encoder");
    EXPECT_EQ(loadFailure(folder, CanaryPrecision::int4),
              "ASR processing failed: Canary model not found: EncoderInt4");

    quillet::test::writePassThroughModel(folder / "Encoder.mlpackage", "y");
    quillet::test::writePassThroughModel(folder / "Decoder.mlmodelc", "y");
    quillet::test::writePassThroughModel(folder / "EncoderInt8.mlmodelc", "y");
    quillet::test::writePassThroughModel(folder / "DecoderInt8.mlmodelc", "y");
    // With encoders and decoders in place, int8 stops at "Projection", a model that carries no
    // precision suffix and is checked after the encoder and decoder.
    EXPECT_EQ(loadFailure(folder, CanaryPrecision::int8),
              "ASR processing failed: Canary model not found: Projection");
    quillet::test::writePassThroughModel(folder / "Projection.mlmodelc", "y");
    std::ofstream(folder / "vocab.json") << R"({"0": "<unk>", "3": "</s>", "5": "▁hi", "x": "skipped"})";
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16)) << "the encoder is only a package";

    const CanaryModels fp16 = CanaryModels::load(folder, CanaryPrecision::fp16);
    // fp16 runs the preprocessor on the CPU only and its other three models on CPU plus Neural
    // Engine.
    EXPECT_EQ(fp16.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(fp16.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(fp16.decoder->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(fp16.projection->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(fp16.tokenizer->size(), 3u);
    EXPECT_EQ(fp16.tokenizer->at(5), "▁hi");
    // Loading left a compiled Encoder.mlmodelc next to the package, so the same check now passes.
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16))
        << "the package was compiled beside it";
    // A complete precision returns the folder without fetching anything, which is why this works
    // while offline.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder) << "complete: no download";

    const CanaryModels int8 = CanaryModels::load(folder, CanaryPrecision::int8);
    // int8 moves the encoder and decoder to the CPU only, but the shared projection keeps the
    // Neural Engine.
    EXPECT_EQ(int8.encoder->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(int8.decoder->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(int8.projection->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);

    // A download cut short leaves the program a partial file: the precision is not complete.
    fs::rename(folder / "Decoder.mlmodelc" / "model.pt", folder / "Decoder.mlmodelc" / "model.pt.partial");
    // Renaming Decoder's model.pt makes fp16 incomplete, while int8, which reads DecoderInt8
    // instead, is unaffected.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
    // Offline mode is a static setting, so it is switched back off for the download test that
    // follows.
    HFClient::setOfflineMode(false);
}

// A missing precision is fetched with its own variant only; forcing fetches again even when complete.
TEST(CanaryModelsTest, DownloadsThePrecisionsFilesFromTheHub) {
    quillet::test::TempDir temp;
    quillet::test::TestHub hub;
    // REGISTRY_URL sends every hub request to the local TestHub.
    const quillet::test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    const quillet::test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    const quillet::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    const std::string repo = Repo::canary1bV2.remotePath();
    // Every model of every precision is served with the same two tiny bundle files at the repo's
    // revision, so any precision can be fetched.
    for (const char* name : {"Preprocessor", "Projection", "Encoder", "Decoder", "EncoderInt8", "DecoderInt8",
                             "EncoderInt4", "DecoderInt4"}) {
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(repo, std::string(name) + ".mlmodelc/" + file,
                        quillet::test::tinyBundleFiles().at(file), {}, Repo::canary1bV2.revision());
        }
    }
    hub.addFile(repo, "vocab.json", R"({"5": "▁a"})", {}, Repo::canary1bV2.revision());
    const fs::path folder = temp / "Vocalith" / "Models" / "canary-1b-v2";

    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), folder);
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
    // The fp16 download fetched only fp16's models.
    EXPECT_FALSE(fs::exists(folder / "EncoderInt8.mlmodelc")) << "only the asked precision";
    // Requests are cleared so that the checks below see only what the int8 download asked for.
    hub.clearRequests();
    const CanaryModels int8 = CanaryModels::downloadAndLoad(CanaryPrecision::int8);
    EXPECT_EQ(int8.tokenizer->at(5), "▁a");
    EXPECT_FALSE(
        hub.requestsFor(hub.resolvePath(repo, Repo::canary1bV2.revision(), "EncoderInt8.mlmodelc/model.pt"))
            .empty());
    // The fp16 encoder, which int8 does not use, was not requested.
    EXPECT_TRUE(
        hub.requestsFor(hub.resolvePath(repo, Repo::canary1bV2.revision(), "Encoder.mlmodelc/model.pt"))
            .empty());

    hub.clearRequests();
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true), folder);
    EXPECT_FALSE(hub.requests().empty()) << "forced";
    EXPECT_FALSE(fs::exists(folder / "EncoderInt8.mlmodelc")) << "the forced download replaced the folder";
}

TEST(CanaryModelsTest, PrecisionsAndTheirFiles) {
    EXPECT_EQ(CanaryPrecision::fromRawValue("fp16"), CanaryPrecision::fp16);
    // Lookup is case sensitive: "FP16" is not a precision.
    EXPECT_FALSE(CanaryPrecision::fromRawValue("FP16"));
    // fp16 names have no suffix; int8 and int4 append "Int8" and "Int4".
    EXPECT_EQ(CanaryPrecision::int4.encoderModel(), "EncoderInt4");
    EXPECT_EQ(CanaryPrecision::fp16.decoderModel(), "Decoder");
    EXPECT_EQ(CanaryPrecision::int8.decoderModel(), "DecoderInt8");
}

}  // namespace
}  // namespace vocalith
