/*
 * Tests LS-EEND's metadata decoding and validation, LSEENDInput's loading checks, and
 * LSEENDModel's prediction rows and state update. It also tests loading a compiled model through
 * the model hub. The hub tests point REGISTRY_URL at an in-process TestHub; SetUp builds and
 * publishes a TorchScript bundle of the tiny settings, and downloads() counts "/resolve/" requests
 * to tell fetches from cache hits. The cache cases are partial folders, folders reached through
 * directory links, offline mode and builds the hub does not hold. kindOf returns the LSEENDError
 * kind an action throws and can return its message for exact comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Diarizer/TinyLSEENDModel.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDInput.hpp"
#include "Vocalith/Diarizer/LS-EEND/LSEENDModel.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/Download/DownloadTypes.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;
using test::tinyLSEENDMetadata;

// A full-size configuration with snake_case keys. Tests derive the failing variants from it by
// replacing text, so each fragment they search for must appear here verbatim.
const char* snakeConfig =
    R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 4, "sample_rate": 8000,
    "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23, "context_size": 7, "subsampling": 10,
    "conv_delay": 9, "n_units": 256, "n_heads": 4, "enc_n_layers": 4, "dec_n_layers": 2, "conv_kernel_size": 15})";

// Returns the kind of the LSEENDError the action throws and, when message is given, stores the
// error text there. If nothing is thrown, it records a test failure and returns notInitialized.
LSEENDError::Kind kindOf(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const LSEENDError& error) {
        if (message) *message = error.what();
        return error.kind();
    }
    ADD_FAILURE() << "no LSEENDError thrown";
    return LSEENDError::Kind::notInitialized;
}

TEST(LSEENDMetadata, DecodesSnakeAndCamelKeysAndDerivesSizes) {
    const auto metadata = LSEENDMetadata::fromJson(snakeConfig);
    EXPECT_EQ(metadata.chunkSize, 10);
    EXPECT_FLOAT_EQ(metadata.frameDurationSeconds, 0.1f);
    EXPECT_EQ(metadata.encNLayers, 4);
    EXPECT_EQ(metadata.convKernelSize, 15);
    // (chunkSize - 1) x subsampling + 2 x contextSize + 1 = 9 x 10 + 14 + 1 = 105 frames.
    EXPECT_EQ(metadata.melFrames(), 9 * 10 + 2 * 7 + 1);
    // nFFT rounds the 200-sample window up to 256. headDim is 256 units / 4 heads = 64.
    // samplesPerChunk is hop 80 x subsampling 10 x chunkSize 10 = 8000.
    EXPECT_EQ(metadata.nFFT(), 256);
    EXPECT_EQ(metadata.headDim(), 64);
    EXPECT_EQ(metadata.samplesPerChunk(), 8000);
    // The encoded form uses camel-case keys and decodes to the same record.
    EXPECT_NE(metadata.toJson().find("\"encNLayers\""), std::string::npos);
    // Decoding the encoded form must give back an equal record, so the two key styles describe the
    // same fields.
    EXPECT_EQ(LSEENDMetadata::fromJson(metadata.toJson()), metadata);

    // nFFT is the next power of two at or above the window and is 0 for any length that is not
    // positive.
    for (const auto& [window, fft] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {400, 512}, {512, 512}, {1, 1}, {0, 0}, {-3, 0}}) {
        LSEENDMetadata m;
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft) << window;
    }
}

TEST(LSEENDMetadata, RejectsMissingKeysWrongTypesAndUnusableSizes) {
    struct Case {
        std::string from, to;  // text replaced in the snake-case config
        std::string message;
    };
    const std::vector<Case> cases = {
        {"\"chunk_size\": 10, ", "", "missing key \"chunkSize\""},
        {"\"n_heads\": 4", "\"n_heads\": \"4\"", "expected an integer for \"nHeads\""},
        {"\"n_heads\": 4", "\"n_heads\": 0", "nHeads must be positive, got 0"},
        {"\"chunk_size\": 10", "\"chunk_size\": -1", "chunkSize must be positive, got -1"},
        {"\"hop_length\": 80", "\"hop_length\": 0", "hopLength must be positive, got 0"},
        {"\"conv_delay\": 9", "\"conv_delay\": -1", "convDelay must be non-negative, got -1"},
        {"\"n_units\": 256", "\"n_units\": 3", "nUnits (3) must be at least nHeads (4)"},
        {"\"context_size\": 7", "\"context_size\": 4", "contextSize (4) is too small for subsampling (10)"},
        {"\"frame_duration_seconds\": 0.1", "\"frame_duration_seconds\": 0",
         "frameDurationSeconds must be positive"},
        {"\"n_units\": 256", "\"n_units\": 1048576", "the derived array sizes are too large"},
        {"\"n_mels\": 23", "\"n_mels\": 99999999999", "nMels is too large"},
        // Each size is in range, but the filterbank or the silence of a drain would take gigabytes.
        {"\"win_length\": 200, \"n_mels\": 23", "\"win_length\": 1048576, \"n_mels\": 64",
         "the derived array sizes are too large"},
        {"\"conv_delay\": 9", "\"conv_delay\": 30000", "the derived array sizes are too large"},
        {"\"n_mels\": 23", "\"n_mels\": 400000", "the derived array sizes are too large"},
    };
    // Each case swaps one fragment in the config. The decode must fail with initializationFailed,
    // and the message must name the key in camelCase even though the config used snake_case.
    for (const auto& c : cases) {
        std::string text = snakeConfig;
        text.replace(text.find(c.from), c.from.size(), c.to);
        std::string message;
        EXPECT_EQ(kindOf([&] { LSEENDMetadata::fromJson(text); }, &message),
                  LSEENDError::Kind::initializationFailed);
        EXPECT_NE(message.find(c.message), std::string::npos) << message << " / " << c.message;
    }
    // A JSON array and text that is not JSON fail with the same kind.
    EXPECT_EQ(kindOf([] { LSEENDMetadata::fromJson("[1, 2]"); }), LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(kindOf([] { LSEENDMetadata::fromJson("{not json"); }), LSEENDError::Kind::initializationFailed);
}

TEST(LSEENDModel, MetadataComesFromTheConfigEntry) {
    test::TinyLSEENDModel tiny;
    EXPECT_EQ(LSEENDModel(tiny.make()).metadata(), tinyLSEENDMetadata());
    std::string message;
    // The second argument builds the tiny model without a config entry in its metadata, which the
    // constructor rejects with the exact message below.
    EXPECT_EQ(kindOf([&] { LSEENDModel model(tiny.make(tinyLSEENDMetadata(), false)); }, &message),
              LSEENDError::Kind::initializationFailed);
    EXPECT_EQ(message, "No `config` found in model metadata");
}

TEST(LSEENDInput, LoadInputsChecksLengthsAndCountsWarmup) {
    const auto m = tinyLSEENDMetadata();  // chunkSize 4, 13 x 4 features
    LSEENDInput input(m, std::nullopt);
    // There are eight named features; enc_kv is one of them, while probs, an output, is not.
    EXPECT_EQ(input.featureNames().size(), 8u);
    EXPECT_TRUE(input.featureValue("enc_kv"));
    EXPECT_FALSE(input.featureValue("probs"));

    const std::vector<float> features(52, 1.5f);
    // With no explicit warm-up, the count is the mask's leading zeros: {0, 0, 0, 1} gives 3. An
    // explicit 0 overrides the mask.
    input.loadInputs(features, std::vector<float>{0, 0, 0, 1}, std::nullopt);
    EXPECT_EQ(input.warmupFrames, 3);
    EXPECT_EQ(input.melFeatures().value(51), 1.5);
    input.loadInputs(features, std::vector<float>{0, 1, 1, 1}, 0);
    EXPECT_EQ(input.warmupFrames, 0);

    std::string message;
    const std::vector<float> other(52, 7.0f);
    EXPECT_EQ(kindOf([&] { input.loadInputs(other, std::vector<float>(5, 1), std::nullopt); }, &message),
              LSEENDError::Kind::invalidInputSize);
    EXPECT_EQ(message, "Input size mismatch: new=5 expected=4");
    // A mask of the wrong size is rejected before any feature is written, so the earlier 1.5
    // values remain.
    EXPECT_EQ(input.melFeatures().value(0), 1.5) << "features must be untouched after a bad mask";
    EXPECT_EQ(
        kindOf([&] { input.loadInputs(std::vector<float>(51), std::vector<float>(4, 1), std::nullopt); },
               &message),
        LSEENDError::Kind::invalidInputSize);
    EXPECT_EQ(message, "Input size mismatch: new=51 expected=52");
}

TEST(LSEENDModel, PredictDropsWarmupRowsAndAdvancesTheStateInPlace) {
    auto m = tinyLSEENDMetadata();
    m.chunkSize = 10;
    m.maxSpeakers = 4;
    test::TinyLSEENDModel tiny;
    *tiny.activeSlot = 2;
    LSEENDModel model(tiny.make(m));
    LSEENDInput input(m, std::nullopt);
    // scale is read before predict yet reflects the update, so it shares storage with the input's
    // state array; predict writes the new state into that same array.
    const ml::MultiArray scale = input.state().encRetScale;

    // Loud features from the centre of the window on, so rows differ by frame.
    std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.0f);
    for (std::int64_t f = 0; f < m.melFrames(); ++f) {
        for (std::int64_t b = 0; b < m.nMels; ++b)
            features[static_cast<std::size_t>(f * m.nMels + b)] = 0.01f * static_cast<float>(f);
    }
    input.loadInputs(features, std::vector<float>(10, 1), 3);
    const auto rows = model.predict(input);
    // Warm-up 3 drops frames 0 to 2, so the rows start at offset 3 x 4 = 12 in the full output.
    ASSERT_EQ(rows.size(), 28u);  // frames 3 to 9, four slots each
    const auto all = input.outputProbs().toFloats();
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], all[12 + i]) << i;
    EXPECT_GT(rows[2], 0.5f);
    EXPECT_FLOAT_EQ(rows[0], 0.05f);
    EXPECT_EQ(scale.value(0), 1.0) << "the new state is written over the old one";

    // Warm-up covering all 10 frames returns no rows, but the chunk still runs and moves the state
    // from 1 to 2.
    input.warmupFrames = 10;
    EXPECT_TRUE(model.predict(input).empty());
    EXPECT_EQ(scale.value(0), 2.0) << "a chunk of warm-up still advances the state";
    input.warmupFrames = -5;  // clamped, never read before the first row
    // A negative warm-up keeps all 10 frames x 4 slots = 40 values.
    EXPECT_EQ(model.predict(input).size(), 40u);
}

TEST(LSEENDModel, AMissingOutputIsAnInferenceFailureNotStaleData) {
    test::TinyLSEENDModel tiny;
    // Described without "probs", so nothing ever writes the output array.
    LSEENDModel model(tiny.make(tinyLSEENDMetadata(), true, false));
    LSEENDInput input(tinyLSEENDMetadata(), std::nullopt);
    EXPECT_EQ(kindOf([&] { model.predict(input); }), LSEENDError::Kind::inferenceFailed);
}

class LSEENDHubTest : public testing::Test {
  protected:
    // A TorchScript build of the tiny settings whose probabilities are the sigmoid of the first features.
    void SetUp() override {
        // The forward outputs probabilities for 4 frames and 3 slots, adds 1 to enc_scale, and
        // passes every other state input through under a "_new" name.
        const fs::path built = temp / "built.mlmodelc";
        std::string source =
            "def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
            "    f = inputs[\"features\"]\n"
            "    return {\"probs\": torch.sigmoid(f[:, 0:4, 0:3]),\n"
            "            \"enc_scale_new\": inputs[\"enc_scale\"] + 1.0,\n";
        for (const char* name : {"enc_kv", "enc_conv_cache", "cnn_window", "dec_kv"}) {
            source += std::string("            \"") + name + "_new\": inputs[\"" + name + "\"],\n";
        }
        source += "            \"dec_scale_new\": inputs[\"dec_scale\"]}\n";
        // Writes model.json and model.pt, registers both in the hub at repo and subPath, and keeps
        // their bytes for tests that seed the cache by hand.
        ml::BundleBuilder::write(built, source, test::lseendDescription(tinyLSEENDMetadata()));
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(repo, subPath + "/" + file, readFile(built / file));
        }
        weights = readFile(built / "model.pt");
        description = readFile(built / "model.json");
    }

    // Counts requests whose path contains "/resolve/", which are the file fetches.
    std::size_t downloads() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    TestHub hub;
    // Points the hub client at the test hub and unsets HF_TOKEN for the fixture's lifetime.
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path root = temp / "Models";
    std::string weights, description;
    const std::string repo = Repo::lseendAmi.remotePath();
    const std::string subPath = "optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc";
    const ModelNames::LSEEND::Variant ami = ModelNames::LSEEND::Variant::Kind::ami;
    const ModelNames::LSEEND::StepSize step = ModelNames::LSEEND::StepSize::Kind::step200ms;
};

TEST_F(LSEENDHubTest, DownloadsOnceThenLoadsFromTheCacheAndRuns) {
    const auto model = LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly);
    // Files land under root / "ls-eend/ami" / subPath.
    EXPECT_TRUE(fs::exists(root / "ls-eend/ami" / subPath / "model.pt"));
    EXPECT_EQ(model->metadata(), tinyLSEENDMetadata());
    const std::size_t fetched = downloads();
    // Exactly two fetches were made, one for model.json and one for model.pt.
    EXPECT_EQ(fetched, 2u);

    // The TorchScript run honours the padded, aligned state and output arrays.
    LSEENDInput input(model->metadata(), std::nullopt);
    // With zero features and mask {0, 0, 1, 1}, warm-up is 2, leaving 2 rows x 3 slots = 6 values,
    // each sigmoid(0) = 0.5. The state becomes 0 + 1.
    input.loadInputs(std::vector<float>(52, 0.0f), std::vector<float>{0, 0, 1, 1}, std::nullopt);
    const auto rows = model->predict(input);
    ASSERT_EQ(rows.size(), 6u);
    for (float value : rows) EXPECT_FLOAT_EQ(value, 0.5f);
    EXPECT_EQ(input.state().encRetScale.value(0), 1.0);

    // A second load with both files already cached must not fetch again.
    LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(downloads(), fetched) << "a complete build in the cache is not fetched again";
}

TEST_F(LSEENDHubTest, AnIncompleteFolderIsFetchedAgain) {
    // An interrupted download left the folder with the weights but without the description.
    writeFile(root / "ls-eend/ami" / subPath / "model.pt", "partial");
    const auto model = LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(model->metadata(), tinyLSEENDMetadata());
    // Weights without a description count as incomplete, so the build is fetched again and loads
    // with the published metadata.
    EXPECT_GE(downloads(), 1u);

    // The description is there but the program it describes is not: no model can load from that.
    fs::remove_all(root);
    // Only the description is seeded, so the loader must fetch again before a model can load.
    writeFile(root / "ls-eend/ami" / subPath / "model.json", description);
    const std::size_t fetched = downloads();
    EXPECT_EQ(LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly)->metadata(),
              tinyLSEENDMetadata());
    EXPECT_GT(downloads(), fetched);
}

// Each case puts a directory link inside the cache that points outside it, with a file out there.
// Clearing the incomplete build must not delete that file through the link.
TEST_F(LSEENDHubTest, ClearingAnIncompleteBuildTouchesOnlyTheRepositoryFolder) {
    const fs::path repoFolder = root / "ls-eend/ami";
    const fs::path modelFolder = repoFolder / subPath;
    const fs::path outside = temp / "elsewhere";
    struct Case {
        const char* name;
        std::function<fs::path()> arrange;  // returns a file that must survive
    };
    const std::vector<Case> cases = {
        {"the model folder is a link to another folder",
         [&] {
             fs::create_directories(outside);
             fs::create_directories(modelFolder.parent_path());
             fs::create_directory_symlink(outside, modelFolder);
             writeFile(outside / "notes.txt", "not a model file");
             return outside / "notes.txt";
         }},
        {"a folder on the way is a link to another folder",
         [&] {
             fs::create_directories(outside / "ami/200ms/ls_eend_ami_200ms.mlmodelc");
             fs::create_directories(repoFolder);
             fs::create_directory_symlink(outside, repoFolder / "optimized");
             writeFile(outside / "ami/200ms/ls_eend_ami_200ms.mlmodelc/notes.txt", "not a model file");
             return outside / "ami/200ms/ls_eend_ami_200ms.mlmodelc/notes.txt";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        // arrange builds the layout for the case and returns the file that must survive.
        const fs::path survivor = c.arrange();
        try {
            LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly);
        } catch (const std::exception&) {
            // Whether the build loads through the link is not the point here.
        }
        EXPECT_EQ(readFile(survivor), "not a model file");
    }

    // Offline the download cannot run, so the whole weights of an incomplete build stay for later.
    fs::remove_all(root);
    fs::remove_all(outside);
    // Seeds a cache holding only the real weights, an incomplete build that cannot be completed
    // while offline.
    writeFile(modelFolder / "model.pt", weights);
    const std::size_t fetched = downloads();
    // Offline mode makes the load throw DownloadError; it is switched back afterwards so later
    // tests can download.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(ami, step, root, ml::ComputeUnits::cpuOnly), DownloadError);
    ModelHub::setOfflineMode(false);
    // The seeded weights are still there byte for byte, and no fetch was made.
    EXPECT_TRUE(fs::exists(modelFolder / "model.pt") && readFile(modelFolder / "model.pt") == weights);
    EXPECT_EQ(downloads(), fetched);
}

TEST_F(LSEENDHubTest, ABuildTheHubDoesNotHoldFails) {
    // The hub holds no 500 ms build, so loading it throws.
    EXPECT_ANY_THROW(LSEENDModel::loadFromHuggingFace(ami, ModelNames::LSEEND::StepSize::Kind::step500ms,
                                                      root, ml::ComputeUnits::cpuOnly));

    // The hub lists the build's folder, but without the description that makes it a compiled model.
    hub.addFile(repo, "optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc/model.pt", weights);
    std::string message;
    EXPECT_EQ(kindOf(
                  [&] {
                      LSEENDModel::loadFromHuggingFace(ami, ModelNames::LSEEND::StepSize::Kind::step300ms,
                                                       root, ml::ComputeUnits::cpuOnly);
                  },
                  &message),
              LSEENDError::Kind::initializationFailed);
    const fs::path expected = root / "ls-eend/ami/optimized/ami/300ms/ls_eend_ami_300ms.mlmodelc";
    // The message names the local folder that was expected and the hub path the loader asked for.
    EXPECT_EQ(message, "Model hub download completed but mlmodelc missing at " + expected.string() +
                           ". Expected hub path: 300ms/ls_eend_ami_300ms.mlmodelc");
}

}  // namespace
}  // namespace vocalith
