/*
 * Tests how a Parakeet model family described by a ParakeetLanguageModelConfig is loaded, checked
 * for presence, and downloaded. A fixture writes pass-through bundles whose output name is the
 * bundle's own name, so each check can tell which file was loaded. The offline tests cover encoder
 * choice, vocabulary parsing and which missing files make a folder incomplete. The hub test turns
 * offline mode off and checks that a forced download replaces the repository folder rather than
 * the folder it was given.
 */
#include <gtest/gtest.h>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::TempDir;
using quillet::test::writePassThroughModel;

// A full family: both encoder file names are set and an int8 encoder is declared, so the tests
// below can remove one piece at a time.
ParakeetLanguageModelConfig family() {
    ParakeetLanguageModelConfig config;
    config.blankId = 8192;
    config.repo = Repo::parakeetV3;
    config.displayName = "Test Parakeet";
    config.loggerCategory = "TestParakeet";
    config.preprocessorFileName = "Preprocessor.mlmodelc";
    config.encoderFileName = "Encoder.mlmodelc";
    config.decoderFileName = "Decoder.mlmodelc";
    config.vocabularyFileName = "parakeet_vocab.json";
    config.jointFileName = "JointDecisionv3.mlmodelc";
    config.hasInt8Encoder = true;
    config.fp32EncoderFileName = "EncoderFp32.mlmodelc";
    return config;
}


class ParakeetLanguageModelsTest : public testing::Test {
protected:
    // The hub test switches this global flag off and then restores it, so the next fixture test
    // still starts offline.
    void SetUp() override { HFClient::setOfflineMode(true); }  // nothing here may reach the network
    void writeAll() {
        for (const char* name : {"Preprocessor", "Encoder", "EncoderFp32", "Decoder", "JointDecisionv3"}) {
            // The second argument becomes the model's output name, which the load test reads back
            // to see which file was loaded.
            writePassThroughModel(folder / (std::string(name) + ".mlmodelc"), name);
        }
        quillet::test::writeFile(folder / "parakeet_vocab.json", R"({"3": "x", "+4": "y", "five": "z"})");
    }
    TempDir temp;
    fs::path folder = temp / "Models" / "parakeet-tdt-0.6b-v3";
};

TEST_F(ParakeetLanguageModelsTest, LoadsTheChosenEncoderAndTheVocabulary) {
    writeAll();
    const auto fp32 = ParakeetLanguageModels::load(family(), folder, false);
    EXPECT_EQ(fp32.encoder->description().outputs[0].name, "EncoderFp32");
    EXPECT_EQ(fp32.joint->description().outputs[0].name, "JointDecisionv3");
    EXPECT_EQ(fp32.vocabulary, (ParakeetLanguageModels::Vocabulary{{3, "x"}, {4, "y"}}));
    EXPECT_EQ(fp32.blankId, 8192);
    EXPECT_EQ(ParakeetLanguageModels::load(family(), folder, true).encoder->description().outputs[0].name, "Encoder");

    // chosenEncoderFile falls back to encoderFileName when no fp32 name is set, and also when
    // hasInt8Encoder is false even though an fp32 name is set.
    auto single = family();
    single.fp32EncoderFileName.reset();
    EXPECT_EQ(ParakeetLanguageModels::chosenEncoderFile(single, false), "Encoder.mlmodelc");
    single.hasInt8Encoder = false;
    single.fp32EncoderFileName = "EncoderFp32.mlmodelc";
    EXPECT_EQ(ParakeetLanguageModels::chosenEncoderFile(single, false), "Encoder.mlmodelc");

    // Complete: download returns at once, without the network (offline mode would refuse it).
    EXPECT_EQ(ParakeetLanguageModels::download(family(), folder), folder);
}

TEST_F(ParakeetLanguageModelsTest, PresenceAndVocabularyFailures) {
    writeAll();
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(family(), folder));
    // With the fp32 encoder configured, removing Encoder.mlmodelc still leaves the family present.
    // Without that name, the same folder is incomplete.
    fs::remove_all(folder / "Encoder.mlmodelc");
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(family(), folder)) << "the full-precision encoder is enough";
    auto noFp32 = family();
    noFp32.fp32EncoderFileName.reset();
    EXPECT_FALSE(ParakeetLanguageModels::modelsExist(noFp32, folder));
    // The encoder is restored so that the vocabulary checks below fail only because of the
    // vocabulary.
    writePassThroughModel(folder / "Encoder.mlmodelc", "Encoder");

    // With a vocabulary file name that does not exist, load throws modelNotFound with the text
    // "vocab.json", not the configured name.
    auto renamed = family();
    renamed.vocabularyFileName = "tokens.json";
    try {
        ParakeetLanguageModels::load(renamed, folder);
        ADD_FAILURE();
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.text(), "vocab.json");
    }
    EXPECT_FALSE(ParakeetLanguageModels::modelsExist(renamed, folder));
    // An array holding a non-string, a dictionary holding a non-string value, and text that is not
    // JSON all give the same parse error.
    for (const char* bad : {R"(["a", 2])", R"({"0": 1})", "not json"}) {
        quillet::test::writeFile(folder / "parakeet_vocab.json", bad);
        try {
            ParakeetLanguageModels::load(family(), folder);
            ADD_FAILURE() << bad;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.description(),
                      "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
}

// A forced download replaces the repository folder the hub reads, never the folder it was given when
// that is another one beside it.
TEST(ParakeetLanguageModelsHubTest, ForcedDownloadReplacesOnlyTheRepositoryItReads) {
    quillet::test::TestHub hub;
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    HFClient::setOfflineMode(false);
    // Only the files of the default encoder are served; the fp32 encoder is not in the hub.
    for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(Repo::parakeetV3.remotePath(), std::string(name) + ".mlmodelc/" + file,
                        quillet::test::tinyBundleFiles().at(file));
        }
    }
    TempDir temp;
    const fs::path given = temp / "Models" / "other";
    const fs::path read = temp / "Models" / Repo::parakeetV3.folderName();
    quillet::test::writeFile(given / "keep.txt", "another model's file");
    quillet::test::writeFile(read / "stale.txt", "x");
    // The given folder is returned and keep.txt survives, but the download goes to the folder
    // named after the repository. That folder is replaced as a whole, so stale.txt is gone and the
    // decoder bundle is present.
    EXPECT_EQ(ParakeetLanguageModels::download(family(), given, true, false, true), given);
    EXPECT_TRUE(fs::exists(given / "keep.txt"));
    EXPECT_FALSE(fs::exists(read / "stale.txt")) << "the repository that is read was replaced";
    EXPECT_TRUE(fs::exists(read / "Decoder.mlmodelc" / "model.pt"));
    // The fixture tests expect offline mode, so the flag is restored here.
    HFClient::setOfflineMode(true);
}

}  // namespace
}  // namespace vocalith
