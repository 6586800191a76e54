/*
 * Tests OfflineDiarizerModels::load against a TestHub that serves tiny bundles for four models and
 * a PLDA parameters JSON, with the registry pointed at the hub and HF_TOKEN unset. The first load
 * downloads into a temporary root and a second load reads from disk without a request. Later cases
 * write their own plda-parameters.json at the root, which load reads in preference to the
 * downloaded copy, and check how the psi tensor is decoded or rejected. A final case puts a FIFO
 * at that path and expects an error instead of a read that waits.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Vocalith/Diarizer/Offline/Models/OfflineDiarizerModels.hpp"
#include "Vocalith/Repo.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::floatsBase64;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;

// Wraps the base64 text as a psi tensor of shape [128], with an extra top-level "meta" key that
// load must tolerate.
std::string pldaJson(const std::string& base64) {
    return R"({"tensors": {"psi": {"data_base64": ")" + base64 + R"(", "shape": [128]}}, "meta": 1})";
}

// Returns scale * (i + 1) for i from 0 to 127, so scale 2 gives 2, 4, ..., 256.
std::vector<float> psiValues(float scale) {
    std::vector<float> values(128);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = scale * static_cast<float>(i + 1);
    return values;
}

// Load exposes psi as doubles, so expected float values are converted before comparing.
std::vector<double> widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

class OfflineDiarizerModelsTest : public testing::Test {
protected:
    // Publishes model.json and model.pt for each of the four models under <name>.mlmodelc/, plus
    // the PLDA parameters, all at the diarizer repo's revision.
    void publish() {
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
            for (const char* file : {"model.json", "model.pt"}) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, quillet::test::tinyBundleFiles().at(file), {},
                            revision);
            }
        }
        hub.addFile(repo, "plda-parameters.json", pldaJson(floatsBase64(psiValues(1))), {}, revision);
    }

    TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // HF_TOKEN has no value for the test, so no token is sent.
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path root = temp / "Models";
    const std::string repo = Repo::diarizer.remotePath();
    const std::string revision = Repo::diarizer.revision();
};

TEST_F(OfflineDiarizerModelsTest, FetchesTheRepositoryThenLoadsFromDisk) {
    publish();
    const auto models = OfflineDiarizerModels::load(root);
    EXPECT_TRUE(models.segmentationModel && models.fbankModel && models.embeddingModel && models.pldaRhoModel);
    // By default the fbank model runs on the CPU only while the embedding model may use all
    // compute units.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::ml::ComputeUnits::all);
    EXPECT_EQ(models.pldaPsi, widened(psiValues(1)));
    // The downloaded parameters land under the speaker-diarization folder of the root.
    EXPECT_TRUE(fs::exists(root / "speaker-diarization" / "plda-parameters.json"));

    // Everything present: no request, and the compute units of a configuration reach the main models only.
    hub.clearRequests();
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuAndGPU;
    const auto again = OfflineDiarizerModels::load(root, configuration);
    EXPECT_EQ(again.segmentationModel->configuration().computeUnits, platform::ml::ComputeUnits::cpuAndGPU);
    // The fbank model stays on the CPU even when the configuration asks for CPU and GPU.
    EXPECT_EQ(again.fbankModel->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(OfflineDiarizerModelsTest, ReadsThePsiVectorFromThePreferredFile) {
    publish();
    // Downloads everything once, so each case below reads from disk.
    OfflineDiarizerModels::load(root);
    struct Case {
        std::string json;                           // written to <root>/plda-parameters.json
        std::optional<std::vector<double>> psi;     // none: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {pldaJson(floatsBase64(psiValues(2), "\x01\x02")), widened(psiValues(2)), ""},  // remainder ignored
        {pldaJson(floatsBase64(psiValues(3), "", 10)), widened(psiValues(3)), ""},      // line breaks skipped
        {pldaJson("AAAA"), std::nullopt, "Processing failed: PLDA psi tensor is empty"},
        {pldaJson(""), std::nullopt, "Processing failed: PLDA psi tensor is empty"},
        {pldaJson("AACAQAAA"), std::nullopt, "Processing failed: PLDA psi tensor has 1 values, expected 128"},
        {pldaJson(floatsBase64(std::vector<float>(129, 1.0f))), std::nullopt,
         "Processing failed: PLDA psi tensor has 129 values, expected 128"},
        // VBx would turn a NaN or infinite weight into one cluster for everyone, without a word.
        {pldaJson(floatsBase64([] {
             auto values = psiValues(1);
             values[7] = std::numeric_limits<float>::quiet_NaN();
             return values;
         }())),
         std::nullopt, "Processing failed: PLDA psi tensor holds a non-finite value"},
        {pldaJson(floatsBase64([] {
             auto values = psiValues(1);
             values[127] = std::numeric_limits<float>::infinity();
             return values;
         }())),
         std::nullopt, "Processing failed: PLDA psi tensor holds a non-finite value"},
        {R"({"tensors": {"psi": {}}})", std::nullopt, "Processing failed: Failed to decode PLDA psi parameters"},
        {R"({"tensors": {"psi": {"data_base64": 5}}})", std::nullopt,
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"[1]", std::nullopt, "Processing failed: Failed to decode PLDA psi parameters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case overwrites the root file while the downloaded copy stays in place; a bad root
        // file must fail rather than fall back to that copy.
        writeFile(root / "plda-parameters.json", c.json);
        if (c.psi) {
            EXPECT_EQ(OfflineDiarizerModels::load(root).pldaPsi, *c.psi);
        } else {
            try {
                OfflineDiarizerModels::load(root);
                FAIL();
            } catch (const OfflineDiarizationError& error) {
                EXPECT_EQ(error.description(), c.error);
            }
        }
    }

    // A FIFO in the preferred place would block the read until something writes to it.
    const fs::path fifo = root / "plda-parameters.json";
    // Removes the file first because mkfifo refuses a path that already exists.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Runs the load on another thread so that a load blocked on the FIFO can be detected by
    // timeout.
    auto loading = std::async(std::launch::async, [&]() -> std::string {
        try {
            OfflineDiarizerModels::load(root);
            return "loaded";
        } catch (const std::exception& error) {
            return error.what();
        }
    });
    // After 60 seconds the wait counts as a failure, and opening the write end lets the blocked
    // reader finish so that get() can return.
    if (loading.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << "the load waits on the FIFO";
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // ends the blocked read
        if (writer >= 0) ::close(writer);
    }
    const std::string outcome = loading.get();
    // Load must refuse the FIFO with this error text rather than read from it.
    EXPECT_NE(outcome.find("Could not open the PLDA parameters"), std::string::npos) << outcome;
}

}  // namespace
}  // namespace vocalith
