/*
 * Runs the CAM++ embedder against tiny scripted model bundles written into a temporary data
 * folder, which the fixture makes the models root by pointing XDG_DATA_HOME at it. Audio goes
 * through the preprocessor model, whose output feeds the network, and the network's output is
 * scaled to unit length. Further tests build one-function models to check each failure message,
 * load package bundles, and download from a local test hub only when models are missing or a
 * forced download is asked for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/FunctionModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/Diarizer/Extraction/CampPlusEmbedder.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using FD = ml::FeatureDescription;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;

// Features are the samples back at unit scale; the embedding is (1, 2, ..., 192) times their mean
// magnitude, so silence gives a zero embedding.
void writeTinyCampPlus(const fs::path& folder, const std::string& extension = ".mlmodelc") {
    // First dimension fixed at 1, second from 1 with no upper bound, so clips of any sample count
    // are accepted.
    const std::vector<FD::DimensionRange> anyLength{{1, 1}, {1, std::nullopt}};
    ml::ModelDescription preprocessor;
    preprocessor.inputs = {FD{"waveform", ml::DataType::float32, {1, 16000}, {}, anyLength}};
    preprocessor.outputs = {FD{"features", ml::DataType::float32, {1, 16000}, {}, anyLength}};
    // The input and output names here are the ones the embedder looks up; the failure tests below
    // show what happens when either is missing.
    ml::BundleBuilder::write(folder / ("CamPlusPreprocessor" + extension),
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    return {\"features\": inputs[\"waveform\"] / 32768.0}\n",
                             preprocessor);
    ml::ModelDescription network;
    network.inputs = {FD{"feats", ml::DataType::float32, {1, 16000}, {}, anyLength}};
    network.outputs = {FD{"embedding", ml::DataType::float32, {1, 192}, {}, {}}};
    // The embedding rises with its index, so after scaling embedding[0] < embedding[191] for any
    // non-silent input.
    ml::BundleBuilder::write(folder / ("CamPlusPlus" + extension),
                             "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                             "    m = inputs[\"feats\"].abs().mean()\n"
                             "    return {\"embedding\": ((torch.arange(192) + 1.0) * m).reshape(1, 192)}\n",
                             network);
}

// A sine at 16 kHz sampling; the default count is one second.
std::vector<float> tone(double frequency, double amplitude, std::size_t count = 16000) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2 * 3.14159265358979323846 * frequency * static_cast<double>(i) / 16000));
    }
    return samples;
}

// Euclidean length, summed in double.
double norm(const std::vector<float>& values) {
    double sum = 0;
    for (const float v : values) sum += static_cast<double>(v) * v;
    return std::sqrt(sum);
}

// Requires `call` to throw an ASRError of kind processingFailed whose description is the fixed
// prefix plus `message`.
template <class F>
void expectProcessingFailure(F&& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.description(), "ASR processing failed: " + message);
    }
}

class CampPlusTest : public testing::Test {
protected:
    TempDir temp;
    // Points the data home at the temp folder for the fixture's lifetime, so `folder` is where
    // load and download look.
    ScopedEnv data{"XDG_DATA_HOME", (temp / "data").string()};
    fs::path folder = temp / "data" / "Vocalith" / "Models" / "campplus";
};

TEST_F(CampPlusTest, EmbeddingsHaveUnitLength) {
    writeTinyCampPlus(folder);
    const auto models = CampPlusModels::load(folder);
    // The preprocessor loads on CPU only, the network on CPU and GPU.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.model->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    CampPlusEmbedder embedder(models);

    // Amplitudes three orders apart all come out at length 1, so the input's scale never reaches
    // the result.
    for (const double amplitude : {0.001, 0.3, 1.0}) {
        const auto embedding = embedder.embed(tone(300, amplitude));
        ASSERT_EQ(embedding.size(), static_cast<std::size_t>(CampPlusEmbedder::embeddingDim));
        EXPECT_NEAR(norm(embedding), 1.0, 1e-5) << amplitude;
        EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-5);
        EXPECT_LT(embedding[0], embedding[191]);
    }
    // Silence: the norm is floored, so zeros stay zeros rather than NaN.
    EXPECT_EQ(embedder.embed(std::vector<float>(8000, 0.0f)), std::vector<float>(192, 0.0f));

    // Calls from several threads at once share the models and give the same embeddings.
    const auto expected = embedder.embed(tone(300, 0.3));
    std::vector<std::vector<float>> results(4);
    {
        // The jthreads join when this block ends, before the results are compared.
        std::vector<std::jthread> threads;
        for (auto& result : results) threads.emplace_back([&] { result = embedder.embed(tone(300, 0.3)); });
    }
    for (const auto& result : results) EXPECT_EQ(result, expected);

    // A file goes through the converter to 16 kHz mono first.
    const auto file = temp / "tone.wav";
    // One second at 8 kHz, mono, which must be resampled before embedding.
    quillet::test::writeWavFile(file, 8000, 1, tone(300, 0.5, 8000));
    EXPECT_NEAR(norm(embedder.embed(file)), 1.0, 1e-5);
}

TEST_F(CampPlusTest, CosineUsesTheShorterList) {
    const std::vector<float> a{1, 2, 3}, b{4, 5};
    // Not normalised: the dot product over the first min(3, 2) entries, 1*4 + 2*5 = 14, in either
    // order; an empty list gives 0.
    EXPECT_EQ(CampPlusEmbedder::cosine(a, b), 14.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(b, a), 14.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine({}, a), 0.0f);
}

TEST_F(CampPlusTest, MissingOrBrokenOutputsFail) {
    // Builds a model taking `input` and returning a 1×4 array named `output` with every value set
    // to `value`.
    const auto model = [](const std::string& input, const std::string& output, float value) {
        ml::ModelDescription description;
        description.inputs = {FD{input, ml::DataType::float32, {1, 4}, {}, {}}};
        description.outputs = {FD{output, ml::DataType::float32, {1, 4}, {}, {}}};
        return ml::FunctionModel::make(description, [=](const ml::FeatureProvider&, ml::ModelState*) {
            ml::MultiArray out({1, 4}, ml::DataType::float32);
            for (int64_t i = 0; i < 4; ++i) out.setValue(i, value);
            return ml::FeatureProvider{{output, out}};
        });
    };
    const std::vector<float> audio(4, 0.1f);
    CampPlusEmbedder noFeatures({model("waveform", "other", 1), model("feats", "embedding", 1)});
    expectProcessingFailure([&] { noFeatures.embed(audio); }, "CAM++ preprocessor produced no `features`");
    CampPlusEmbedder noEmbedding({model("waveform", "features", 1), model("feats", "other", 1)});
    expectProcessingFailure([&] { noEmbedding.embed(audio); }, "CAM++ produced no `embedding`");
    CampPlusEmbedder notFinite(
        {model("waveform", "features", 1), model("feats", "embedding", std::numeric_limits<float>::quiet_NaN())});
    expectProcessingFailure([&] { notFinite.embed(audio); }, "CAM++ produced a non-finite `embedding`");
    // The embedding's length is whatever the network gives.
    CampPlusEmbedder four({model("waveform", "features", 1), model("feats", "embedding", 2)});
    // Four values of 2 have length 4, so each becomes 2 / 4 = 0.5.
    EXPECT_EQ(four.embed(audio), std::vector<float>(4, 0.5f));
    // A models record is a plain value that may lack a model.
    for (const CampPlusModels& partial : {CampPlusModels{nullptr, model("feats", "embedding", 1)},
                                          CampPlusModels{model("waveform", "features", 1), nullptr}}) {
        // Construction succeeds; the missing model is reported only when embed runs.
        CampPlusEmbedder incomplete(partial);
        try {
            incomplete.embed(audio);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
    }
    // Finite values whose norm is beyond the range of a float still come back at unit length.
    CampPlusEmbedder huge({model("waveform", "features", 1), model("feats", "embedding", 3e38f)});
    // 3e38 squared overflows a float, yet the result is the same 0.5 per value as above.
    EXPECT_EQ(huge.embed(audio), std::vector<float>(4, 0.5f));
}

TEST_F(CampPlusTest, LoadsPackagesAndNamesTheMissingModel) {
    fs::create_directories(folder);
    // An empty folder fails with the name of the first model checked.
    expectProcessingFailure([&] { CampPlusModels::load(folder); }, "CAM++ model not found: CamPlusPreprocessor");

    // Packages are compiled on every load and the compiled copies are not kept beside them.
    writeTinyCampPlus(folder, ".mlpackage");
    CampPlusEmbedder embedder(CampPlusModels::load(folder));
    EXPECT_NEAR(norm(embedder.embed(tone(300, 0.3))), 1.0, 1e-5);
    // Only the .mlpackage bundles are present, so the compiled-model check stays false after
    // loading.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder));
    EXPECT_FALSE(fs::exists(folder / "CamPlusPlus.mlmodelc"));
}

TEST_F(CampPlusTest, DownloadsOnlyWhatIsMissing) {
    TestHub hub;
    const ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // Clears the token variable for the test's lifetime.
    const ScopedEnv token{"HF_TOKEN", std::nullopt};
    const std::string repo = Repo::campPlus.remotePath();
    for (const char* name : {"CamPlusPreprocessor", "CamPlusPlus"}) {
        for (const char* file : {"model.json", "model.pt"}) {
            // Both files of each model are served under the repo's path and revision, so download
            // can fetch each model folder.
            hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, quillet::test::tinyBundleFiles().at(file), {},
                        Repo::campPlus.revision());
        }
    }
    EXPECT_EQ(CampPlusModels::modelsRootDirectory(), temp / "data" / "Vocalith" / "Models");

    // Nothing there: fetched.
    EXPECT_EQ(CampPlusModels::download(), folder);
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
    EXPECT_FALSE(hub.requests().empty());

    // Both there: no request at all, and the embedder loads them.
    hub.clearRequests();
    // With both models present, download returns the folder without touching the hub.
    EXPECT_EQ(CampPlusModels::download(), folder);
    const auto embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(embedder.models().preprocessor && embedder.models().model);
    EXPECT_TRUE(hub.requests().empty());

    // Forced: the folder goes and everything is fetched again.
    quillet::test::writeFile(folder / "stale.txt", "x");
    EXPECT_EQ(CampPlusModels::download(true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
    EXPECT_FALSE(hub.requests().empty());
}

}  // namespace
}  // namespace vocalith
