/*
 * Tests how CTC model bundles are named, found, loaded, validated and downloaded. The fixture
 * writes pass-through mel and encoder models plus a vocab.json into a temporary folder named like
 * the small variant's repository. SetUp turns on offline mode, so the hub path in load must be
 * satisfied from disk. The vocabulary tests pin down which keys are kept, which are skipped and
 * which make the whole file refused. The hub test runs a local registry and switches online mode
 * on, then restores offline mode at its end.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CTC/CtcModels.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::TempDir;
using quillet::test::writePassThroughModel;


// The folder sits under a Models directory and carries the ctc110m repository folder name, so a
// hub lookup beside the folder's parent finds it.
class CtcModelsTest : public testing::Test {
protected:
    void SetUp() override { HFClient::setOfflineMode(true); }  // nothing here may reach the network
    void writeAll() {
        writePassThroughModel(folder / "MelSpectrogram.mlmodelc", "mel");
        writePassThroughModel(folder / "AudioEncoder.mlmodelc", "encoder");
        quillet::test::writeFile(folder / "vocab.json", R"({"0": "\u2581a", "x": "b", "+1": "c"})");
    }
    TempDir temp;
    fs::path folder = temp / "Models" / "parakeet-ctc-110m-coreml";
};

TEST(CtcModelVariantTests, RawValuesAreExact) {
    // Raw values are matched case for case, so the upper-case spelling gives no variant.
    EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC110M"));
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(CtcModelVariant::ctc06b.repo().folderName(), "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModelVariant::ctc110m.displayName(), "Parakeet CTC 110M (hybrid)");
    // The parsed ctc110m equals the constant and hashes alike, so three entries collapse to two.
    const std::unordered_set<CtcModelVariant> variants = {CtcModelVariant::ctc110m, *CtcModelVariant::fromRawValue("ctc110m"),
                                                          CtcModelVariant::ctc06b};
    EXPECT_EQ(variants.size(), 2u);
    // The default cache path is the data folder, then Vocalith/Models, then the variant's
    // repository folder name.
    quillet::test::ScopedEnv data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              fs::path("/data/Vocalith/Models/parakeet-ctc-110m-coreml"));
}

TEST_F(CtcModelsTest, LoadsFromTheFolderThroughTheHubAndDirectly) {
    writeAll();
    const CtcModels::Vocabulary expected = {{0, "\u2581a"}, {1, "c"}};
    const auto viaHub = CtcModels::load(folder, CtcModelVariant::ctc110m);
    EXPECT_EQ(viaHub.melSpectrogram->description().outputs[0].name, "mel");
    EXPECT_EQ(viaHub.encoder->description().outputs[0].name, "encoder");
    EXPECT_EQ(viaHub.vocabulary, expected);
    EXPECT_EQ(viaHub.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(viaHub.configuration.allowLowPrecisionAccumulationOnGPU);
    // The 0.6b variant is loaded from a folder named for 110m, so the variant recorded is the one
    // passed, not one read from the folder.
    const auto direct = CtcModels::loadDirect(folder, CtcModelVariant::ctc06b);
    EXPECT_EQ(direct.encoder->description().outputs[0].name, "encoder");
    EXPECT_EQ(direct.variant, CtcModelVariant::ctc06b);
}

TEST_F(CtcModelsTest, AFolderWrittenWithATrailingSlashIsTheSameFolder) {
    // The hub is asked for the repository beside the folder's parent, not inside the folder.
    writeAll();
    // Appending an empty component leaves a trailing slash on the path.
    EXPECT_EQ(CtcModels::load(folder / "", CtcModelVariant::ctc110m).vocabulary.size(), 2u);
}

TEST_F(CtcModelsTest, PresenceIsByNameAndDownloadSkipsAPresentFolder) {
    // Empty placeholders count: a present folder is returned without loading or fetching anything.
    fs::create_directories(folder / "MelSpectrogram.mlmodelc");
    fs::create_directories(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    quillet::test::writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
}

TEST_F(CtcModelsTest, DirectLoadNamesWhatIsMissing) {
    // Returns the error text of the first missing part, or "loaded" if loading succeeds; the parts
    // are checked in the order mel, encoder, vocab.json.
    const auto failure = [&] {
        try {
            CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
            return error.text();
        }
        return std::string("loaded");
    };
    EXPECT_EQ(failure(), "MelSpectrogram");
    writePassThroughModel(folder / "MelSpectrogram.mlmodelc", "mel");
    EXPECT_EQ(failure(), "AudioEncoder");
    writePassThroughModel(folder / "AudioEncoder.mlmodelc", "encoder");
    EXPECT_EQ(failure(), "vocab.json");
}

TEST_F(CtcModelsTest, VocabularyThatWouldMiscountTokensIsRefused) {
    writeAll();
    // Each of these would give a wrong token count, which callers take for the blank id.
    const std::string deep = R"({"0": "a", "1": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    // The refused cases are a list root, a non-string value, two keys for id 7 ("7" and "+7"), no
    // numeric key, an empty object, deep nesting, a gap at id 1, and a negative id.
    for (const std::string& bad : {std::string(R"(["a", "b"])"), std::string(R"({"0": "a", "1": 2})"),
                                   std::string(R"({"7": "a", "+7": "b"})"), std::string(R"({"x": "a"})"),
                                   std::string("{}"), deep, std::string(R"({"0": "a", "2": "c"})"),
                                   std::string(R"({"-1": "a", "0": "b"})")}) {
        SCOPED_TRACE(bad.substr(0, 40));
        quillet::test::writeFile(folder / "vocab.json", bad);
        try {
            CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_NE(error.description().find("Invalid vocab.json"), std::string::npos) << error.description();
        }
    }
    // Text that is not JSON surfaces as the parser's own exception, not as an AsrModelsError.
    quillet::test::writeFile(folder / "vocab.json", "not json");
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), nlohmann::json::parse_error);
    // "+0" gives 0 and "1" gives 1, while "+-4", " 5" and "-" are skipped as non-numbers, leaving
    // ids 0 and 1 with no gap.
    quillet::test::writeFile(folder / "vocab.json", R"({"+0": "m", "+-4": "n", " 5": "o", "1": "p", "-": "q"})");
    EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary,
              (CtcModels::Vocabulary{{0, "m"}, {1, "p"}}));
}

// A forced download replaces the repository folder the hub fills, never the caller's folder when that
// is another one beside it.
TEST(CtcModelsHubTest, ForcedDownloadReplacesOnlyTheRepositoryFolder) {
    quillet::test::TestHub hub;
    // The registry is pointed at the local hub and no token is set, so every file comes from the
    // files added below.
    const quillet::test::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    const quillet::test::ScopedEnv token("HF_TOKEN", std::nullopt);
    HFClient::setOfflineMode(false);
    const Repo repo = CtcModelVariant::ctc110m.repo();
    for (const char* name : {"MelSpectrogram", "AudioEncoder"}) {
        for (const char* file : {"model.json", "model.pt"}) {
            hub.addFile(repo.remotePath(), std::string(name) + ".mlmodelc/" + file,
                        quillet::test::tinyBundleFiles().at(file));
        }
    }
    hub.addFile(repo.remotePath(), "vocab.json", R"({"0": "a"})");
    hub.addFile(repo.remotePath(), "tokenizer.json", "{}");
    TempDir temp;
    const fs::path given = temp / "Models" / "mine";
    const fs::path repositoryFolder = temp / "Models" / repo.folderName();
    quillet::test::writeFile(given / "keep.txt", "the caller's own file");
    quillet::test::writeFile(repositoryFolder / "stale.txt", "x");
    // With force set, the hub's repository folder beside "mine" is replaced and refilled, and the
    // caller's path is returned unchanged along with its own file.
    EXPECT_EQ(CtcModels::download(given, CtcModelVariant::ctc110m, true), given);
    EXPECT_TRUE(fs::exists(given / "keep.txt"));
    EXPECT_FALSE(fs::exists(repositoryFolder / "stale.txt"));
    EXPECT_TRUE(fs::exists(repositoryFolder / "AudioEncoder.mlmodelc" / "model.pt"));
    EXPECT_TRUE(fs::exists(repositoryFolder / "vocab.json"));
    EXPECT_TRUE(fs::exists(repositoryFolder / "tokenizer.json"));
    // The repository folder itself, written with a trailing slash, is replaced in place.
    quillet::test::writeFile(repositoryFolder / "stale.txt", "x");
    CtcModels::download(repositoryFolder / "", CtcModelVariant::ctc110m, true);
    EXPECT_FALSE(fs::exists(repositoryFolder / "stale.txt"));
    // The repository folder was refreshed in place; no copy of it was nested inside itself.
    EXPECT_FALSE(fs::exists(repositoryFolder / repo.folderName()));
    EXPECT_TRUE(fs::exists(repositoryFolder / "vocab.json"));
    // Restores offline mode so later tests in the run cannot reach the network.
    HFClient::setOfflineMode(true);
}

}  // namespace
}  // namespace vocalith
