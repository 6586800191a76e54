#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/Capabilities.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;

TEST(AsrModels, ParsesBothVocabularyForms) {
    struct Case {
        std::string text;
        std::optional<AsrModels::Vocabulary> vocabulary;  // none: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"(["a", "b"])", AsrModels::Vocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"0": "a", "+1": "b", "x": "c", "": "d", "1 ": "e"})", AsrModels::Vocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"-3": "m", "99999999999999999999": "big"})", AsrModels::Vocabulary{{-3, "m"}}, ""},
        {"[]", AsrModels::Vocabulary{}, ""},
        {"{}", AsrModels::Vocabulary{}, ""},
        {R"({"0": 1})", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"(["a", 2])", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"("just text")", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
        {"{not json", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(temp / "vocab.json", c.text);
        if (c.vocabulary) {
            EXPECT_EQ(AsrModels::parseVocabulary(temp / "vocab.json"), *c.vocabulary);
        } else {
            try {
                AsrModels::parseVocabulary(temp / "vocab.json");
                FAIL();
            } catch (const AsrModelsError& error) {
                EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
                EXPECT_EQ(error.description(), c.error);
            }
        }
    }
    try {
        AsrModels::parseVocabulary(temp / "absent.json");
        FAIL();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.description(), "ASR model 'absent.json' not found at: " + (temp / "absent.json").string());
    }
}

TEST(AsrModels, FileSetsFollowVersionAndPrecision) {
    using Set = std::unordered_set<std::string>;
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
              (Set{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::ultra, ParakeetEncoderPrecision::int4),
              (Set{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8),
              (Set{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8).vocabulary, "vocab.json");
    EXPECT_EQ(AsrModelVersion::tdtCtc110m.blankId(), 1024);
    EXPECT_EQ(AsrModelVersion::tdtCtc110m.encoderHiddenSize(), 512);
    EXPECT_EQ(AsrModels::repoPath("/m/other", AsrModelVersion::v3), fs::path("/m/parakeet-tdt-0.6b-v3"));
}

TEST(AsrModels, CompressedEncodersNeedARuntimeThatRunsThem) {
    TempDir temp;
    const fs::path folder = temp / "Models" / "parakeet-tdt-0.6b-v3";
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::redux));
    platform::ml::overrideCapabilities({false});
    for (const AsrModelVersion version : {AsrModelVersion::redux, AsrModelVersion::corvane2}) {
        try {
            AsrModels::load(folder, std::nullopt, version);
            ADD_FAILURE() << version.displayName();
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(error.text(), version.displayName() +
                                        " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). "
                                        "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
        }
        EXPECT_THROW(AsrModels::download(folder, false, version), AsrModelsError);
    }
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::ultra));
    EXPECT_FALSE(fs::exists(temp / "Models")) << "refused before any file is touched";
    platform::ml::overrideCapabilities({});
}

class AsrModelsHubTest : public testing::Test {
protected:
    void publish() {
        for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
            for (const char* file : {"model.json", "model.pt"}) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, quillet::test::tinyBundleFiles().at(file));
            }
        }
    }

    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests()) count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    TempDir temp;
    fs::path folder = temp / "Models" / "parakeet-tdt-0.6b-v3";
    const std::string repo = Repo::parakeetV3.remotePath();
};

TEST_F(AsrModelsHubTest, DownloadFetchesModelsAndTheVocabularyThenLoadUsesThem) {
    publish();
    // The vocabulary is not in the listing: the download fetches it directly.
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"), [](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, R"(["a", "b"])", "application/json", {}};
    });
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));

    // Complete: the next download returns without a request; missing vocabulary makes the folder incomplete.
    hub.clearRequests();
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_TRUE(hub.requests().empty());

    const auto models = AsrModels::load(folder);
    EXPECT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(models.vocabulary, (AsrModels::Vocabulary{{0, "a"}, {1, "b"}}));
    EXPECT_EQ(models.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(fileRequests(), 0u);

    fs::remove(folder / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

TEST_F(AsrModelsHubTest, FetchedVocabularyIsCheckedBeforeItIsWritten) {
    publish();
    std::string body;
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"), [&body](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, body, "application/json", {}};
    });
    // Pages the fetch itself recognises (HTML) never get here; these look like JSON but are no vocabulary.
    for (const char* bad : {R"(["a", "b")", "[]", R"({"0": 1})", "null"}) {
        SCOPED_TRACE(bad);
        body = bad;
        try {
            AsrModels::download(folder);
            ADD_FAILURE() << "no error";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::downloadFailed);
        }
        EXPECT_FALSE(fs::exists(folder / "parakeet_vocab.json")) << "nothing written for a bad body";
    }
    body = R"(["a"])";
    EXPECT_NO_THROW(AsrModels::download(folder));
    EXPECT_EQ(AsrModels::load(folder).vocabulary, (AsrModels::Vocabulary{{0, "a"}}));
}

TEST_F(AsrModelsHubTest, ForcedDownloadReplacesOnlyTheRepositoryItReads) {
    publish();
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"), [](const TestHub::RecordedRequest&) {
        return TestHub::RawResponse{200, R"(["a"])", "application/json", {}};
    });
    // The folder given is a sibling of the repository folder that is read; it belongs to someone else.
    const fs::path given = temp / "Models" / "other";
    writeFile(given / "keep.txt", "another model's file");
    EXPECT_EQ(AsrModels::download(given, true), given);
    writeFile(folder / "stale.txt", "x");
    EXPECT_EQ(AsrModels::download(given, true), given);
    EXPECT_TRUE(fs::exists(given / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(given, AsrModelVersion::v3));
}

}  // namespace
}  // namespace vocalith
