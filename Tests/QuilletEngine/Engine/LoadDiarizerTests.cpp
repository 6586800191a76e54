/*
 * Checks ModelStore::loadDiarizer against a local test hub, with the registry URL, token and
 * models folder redirected by scoped environment variables for the fixture's lifetime. publish
 * puts four tiny model bundles and a PLDA parameters file on the hub at the diarizer's revision.
 * load calls the loader while capturing standard error and turns success or failure into one
 * code/text pair, so each expectation is a single equality. The first test covers fetching only
 * with permission and damaged parameters that are reported but kept until an allowed download. The
 * second covers an optional speaker-turn model beside the diarizer that is never fetched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Members are built in declaration order: hub comes before registry, which reads hub.baseURL(),
// and temp comes before models and folder, which are both built from temp's path.
class LoadDiarizer : public testing::Test {
  protected:
    // Each of the four bundle names gets every tiny-bundle file under "<name>.mlmodelc/", all at
    // the pinned revision, so the loader's requests for that revision find them.
    void publish() {
        const std::string repo = vocalith::Repo::diarizer.remotePath();
        const std::string revision = vocalith::Repo::diarizer.revision();
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
            for (const auto& [file, bytes] : test::tinyBundleFiles()) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, bytes, {}, revision);
            }
        }
        hub.addFile(repo, "plda-parameters.json", test::pldaParametersJson(), {}, revision);
    }

    // Runs loadDiarizer; returns the error's code and message, or "" and what reached standard error.
    std::pair<std::string, std::string> load(bool allowDownload) {
        // Descriptor 2 is captured while the loader runs. finish is called on both paths, and on
        // error the captured text is dropped in favour of the error's description.
        test::CaptureFd capture(2);
        try {
            const auto diarization = ModelStore::loadDiarizer(allowDownload);
            // These checks sit inside the try, so a loader that returns without a segmentation
            // model, or with a turn model attached, is still recorded against this call.
            EXPECT_TRUE(diarization.models.segmentationModel);
            EXPECT_FALSE(diarization.turnModel);
            return {"", capture.finish()};
        } catch (const EngineError& error) {
            capture.finish();
            return {error.code, error.description()};
        }
    }

    test::TestHub hub;
    test::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // HF_TOKEN is unset for the fixture, so no token from the surrounding environment reaches the
    // hub.
    test::ScopedEnv token{"HF_TOKEN", std::nullopt};
    test::TempDir temp;
    test::ScopedEnv models{"QUILLET_MODELS_DIR", (temp / "Models").string()};
    fs::path folder = temp / "Models" / "speaker-diarization";
};

TEST_F(LoadDiarizer, FetchesOnlyWhenAllowedAndReportsFailuresWithTheirCodes) {
    publish();
    // Nothing is on disk yet and downloading is not allowed, so the error names the command that
    // would fetch the model.
    EXPECT_EQ(load(false),
              (std::pair<std::string, std::string>{
                  "models_missing",
                  "Diarization model not downloaded. Run `quillet-engine models download --diarization`."}));
    EXPECT_EQ(load(true), (std::pair<std::string, std::string>{"", ""}));
    // A plain load succeeding after the allowed one shows that the first call left the files on
    // disk.
    EXPECT_EQ(load(false), (std::pair<std::string, std::string>{"", ""}));  // now on disk

    // Damaged parameters are told in the engine's words, and left for a download to replace.
    const std::string psi = test::floatsBase64(std::vector<float>(128, 1.0f));
    const struct {
        std::string json;
        std::string reason;
    } cases[] = {
        {R"({"tensors": {}})", "Failed to decode PLDA psi parameters"},
        {"", "The PLDA parameters file plda-parameters.json is not valid JSON (at byte 1)"},
        {R"({"tensors": {"psi": {"data_base64": ")" + psi + R"(", "shape": [2147483648, 2147483648]}}})",
         "PLDA psi tensor shape [2147483648,2147483648] does not match its 128 values"},
        {R"({"tensors": {"psi": {"data_base64": ")" + psi + R"(", "dtype": "float64"}}})",
         "PLDA psi tensor is not float32"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the downloaded file in place. The check after the load shows the
        // engine neither deleted nor rewrote it.
        test::writeFile(folder / "plda-parameters.json", c.json);
        EXPECT_EQ(load(false),
                  (std::pair<std::string, std::string>{
                      "processing_failed",
                      "Could not load the diarizer: Model speaker-diarization/plda-parameters.json "
                      "is damaged: Processing failed: " +
                          c.reason + ". Run with --allow-download to replace it with a fresh copy."}));
        EXPECT_EQ(test::readFile(folder / "plda-parameters.json"), c.json);
    }
    // With permission the hub's copy replaces it.
    EXPECT_EQ(load(true), (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(test::readFile(folder / "plda-parameters.json"), test::pldaParametersJson());
}

TEST_F(LoadDiarizer, ASpeakerTurnModelIsLoadedOnlyWhenWholeAndNeverFetched) {
    publish();
    // Puts the diarizer on disk. Clearing the log afterwards means later checks see only requests
    // made while probing the turn model.
    load(true);
    hub.clearRequests();
    // Builds a turn-model folder piece by piece (model.json, a 2048-byte zeroed file and a marker
    // file) but without model.pt.
    const fs::path turns = temp / "Models" / "nemotron-3-diarization";
    const fs::path model = turns / "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc";
    fs::create_directories(model);
    test::writeFile(model / "model.json", "{}");
    test::writeFile(turns / "learnable_sil_emb.bin", std::string(2048, '\0'));
    test::writeFile(turns / ".vocalith-nemotron3-weights", "ga-2026-09-23\n");

    // Without model.pt the model is not there: it is neither fetched nor mentioned.
    EXPECT_FALSE(ModelStore::speakerTurnsPresent());
    EXPECT_EQ(load(false), (std::pair<std::string, std::string>{"", ""}));
    // The streamed front() is evaluated only when the expectation fails, which is when the list is
    // not empty.
    EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().target;

    // Whole but damaged: not present, yet tried, so that the damage is reported, named as every damaged
    // model is (beside the library's log lines), on one line; it is left out, still without a request.
    test::writeFile(model / "model.pt", "not a model");
    EXPECT_FALSE(ModelStore::speakerTurnsPresent());
    const auto [code, err] = load(false);
    EXPECT_EQ(code, "");
    const std::string said =
        "\nNemotron 3 didn't load: Model nemotron-3-diarization/monolithic/v2/"
        "Nemotron3Diarizer_offline.mlmodelc is damaged: ";
    // Prepending "\n" lets `said`, which starts with a newline, also match at the very start of
    // err. The found index in the longer string is then the index in err of the message's first
    // character.
    const auto at = ("\n" + err).find(said);
    ASSERT_NE(at, std::string::npos) << err;
    // The first newline after the message is err's last character, so the message is one line and
    // the last one.
    EXPECT_EQ(err.find('\n', at), err.size() - 1) << "the last line";
    // Each line start before the message must be '['. The step jumps to one past the next newline.
    for (std::size_t line = 0; line < at; line = err.find('\n', line) + 1) {
        EXPECT_EQ(err[line], '[') << "only log lines before it: " << err;
    }
    EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().target;
}

}  // namespace
}  // namespace quillet
