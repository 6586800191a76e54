/*
 * Tests for TamselModelStore. It loads two compiled models and a vocabulary from a repository
 * folder through a loader supplied by FakeModels, and it refuses GPU compute units before it looks
 * at any files. A failed load is repeated from the start, and four concurrent first calls load
 * only once. Missing files are fetched from a TestHub into a given root or a root derived from
 * HOME. Each fixture sets HOME and REGISTRY_URL through ScopedEnv before any store is built.
 * FakeModels records every load's file and units, so the tests can check the order and the count.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Support/Hub/TestHub.hpp"
#include "TamselFakes.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/TTS/Tamsel/Assets/TamselModelStore.hpp"

namespace vocalith {
namespace {

using namespace tamseltest;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using Kind = TamselError::Kind;
using Units = ml::ComputeUnits;

// A temporary home and models folder, scripted models, and a hub address where nothing answers: a store
// that finds its files wanting fails instead of reaching the network.
class TamselModelStoreTest : public ::testing::Test {
protected:
    // Every store shares the fixture's FakeModels loader, so each model load it makes is appended
    // to fakes.loads.
    TamselModelStore store(Units units = Units::cpuOnly, TamselVariant variant = TamselVariant::int8()) {
        return TamselModelStore(variant, temp.path(), units, fakes.loader());
    }
    // Returns the loaded file names in call order; a complete load adds the text model and then
    // the acoustic model.
    std::vector<std::string> loadedFiles() {
        std::vector<std::string> files;
        for (const auto& load : fakes.loads) files.push_back(load.file);
        return files;
    }

    // Declared first because members are initialized in declaration order, and home reads temp's
    // path.
    TempDir temp;
    ScopedEnv home{"HOME", (temp / "home").string()};
    ScopedEnv registry{"REGISTRY_URL", "http://127.0.0.1:9"};
    FakeModels fakes;
};

TEST_F(TamselModelStoreTest, VariantsNameTheirRepositoryFolders) {
    // There are exactly two variants, with int8 first, and raw values match case-sensitively:
    // "FP32" gives nullopt.
    EXPECT_EQ(TamselVariant::allCases(), (std::vector<TamselVariant>{TamselVariant::int8(), TamselVariant::fp32()}));
    EXPECT_EQ(TamselVariant::fromRawValue("fp32"), TamselVariant::fp32());
    EXPECT_EQ(TamselVariant::fromRawValue("FP32"), std::nullopt);
    // Both variants live in one repository folder and differ only by sub-folder.
    EXPECT_EQ(TamselVariant::int8().repo().folderName(), "tamsel-8m-coreml/int8");
    EXPECT_EQ(TamselVariant::fp32().repo().folderName(), "tamsel-8m-coreml/fp32");
}

TEST_F(TamselModelStoreTest, CachedRepositoryLoadsWithoutNetworkAndReloadsAfterUnload) {
    writeRepository(temp.path());
    auto s = store(Units::cpuAndNeuralEngine);
    // Before any load, models() and vocabulary() both throw notInitialized; failure() hands back
    // the error's kind and text as a pair.
    EXPECT_EQ(failure([&] { s.models(); }).first, Kind::notInitialized);
    EXPECT_EQ(failure([&] { s.vocabulary(); }).second, "Tamsel backend is not initialized; call initialize() first.");

    s.loadIfNeeded();
    // One load reads the text model and then the acoustic model, each once, with the units given
    // to the store.
    EXPECT_EQ(loadedFiles(), (std::vector<std::string>{"TamselText.mlmodelc", "TamselAcoustic.mlmodelc"}));
    for (const auto& load : fakes.loads) EXPECT_EQ(load.units, Units::cpuAndNeuralEngine);
    EXPECT_TRUE(s.hasModels());
    // The vocabulary is parsed during the same load; here "z" maps to 26.
    EXPECT_EQ(s.vocabulary()->map.at("z"), 26);
    const auto models = s.models();
    // A second call finds models already held, so the load count stays at 2 and the same text
    // model instance is returned.
    s.loadIfNeeded();
    EXPECT_EQ(fakes.loads.size(), 2u);
    EXPECT_EQ(s.models().text, models.text);

    // unload drops the models and the vocabulary. The next loadIfNeeded reads both files again,
    // for 4 loads in all, and yields a new text model instance.
    s.unload();
    EXPECT_FALSE(s.hasModels());
    EXPECT_EQ(failure([&] { s.models(); }).first, Kind::notInitialized);
    EXPECT_EQ(failure([&] { s.vocabulary(); }).first, Kind::notInitialized);
    s.loadIfNeeded();
    EXPECT_EQ(fakes.loads.size(), 4u);
    EXPECT_NE(s.models().text, models.text);
}

TEST_F(TamselModelStoreTest, GpuComputeUnitsAreRefusedBeforeTheCacheIsExamined) {
    const struct {
        Units units;
        std::string name;
    } cases[] = {{Units::cpuAndGPU, "cpuAndGPU"}, {Units::all, "all"}, {Units(9), "unknown"}};
    // No repository and no hub: anything that looked at the cache would fail to download instead.
    for (const auto& c : cases) {
        auto s = store(c.units);
        EXPECT_EQ(failure([&] { s.loadIfNeeded(); }),
                  std::make_pair(Kind::unsupportedComputeUnits,
                                 "Tamsel does not support compute units " + c.name +
                                     ": the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine."));
    }
    // No load and no repository folder prove that the units are checked before any cache lookup or
    // download.
    EXPECT_TRUE(fakes.loads.empty());
    EXPECT_FALSE(fs::exists(temp / "tamsel-8m-coreml"));
}

TEST_F(TamselModelStoreTest, FailedLoadsNameTheFileAndAreRepeatedWhole) {
    writeRepository(temp.path());
    auto s = store();
    // The text model still loads, and then the acoustic model throws.
    fakes.failingFile = "TamselAcoustic.mlmodelc";
    EXPECT_EQ(failure([&] { s.loadIfNeeded(); }),
              std::make_pair(Kind::corruptedModel, std::string("Tamsel model TamselAcoustic.mlmodelc failed to load: "
                                                               "cannot load TamselAcoustic.mlmodelc")));
    // The text model that did load is not kept. The retry starts again from the text model, which
    // is why that file appears twice.
    EXPECT_FALSE(s.hasModels());
    fakes.failingFile.reset();
    s.loadIfNeeded();
    EXPECT_EQ(loadedFiles(), (std::vector<std::string>{"TamselText.mlmodelc", "TamselAcoustic.mlmodelc",
                                                       "TamselText.mlmodelc", "TamselAcoustic.mlmodelc"}));

    // The first vocabulary is valid JSON but not an object, and the second is cut off. Both are
    // reported as modelFileNotFound.
    const struct {
        std::string vocab;
        std::string prefix;
    } vocabularies[] = {
        {"[1, 2]", "Tamsel model file not found: vocab.json: KokoroAne vocab.json at "},
        {"{\"a\": ", "Tamsel model file not found: vocab.json: "},
    };
    for (const auto& c : vocabularies) {
        TempDir root;
        writeRepository(root.path(), TamselVariant::fp32(), c.vocab);
        TamselModelStore broken(TamselVariant::fp32(), root.path(), Units::cpuOnly, fakes.loader());
        const auto [kind, text] = failure([&] { broken.loadIfNeeded(); });
        EXPECT_EQ(kind, Kind::modelFileNotFound);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        // The models load before the vocabulary is read, so the store holds models while
        // vocabulary() still throws.
        EXPECT_TRUE(broken.hasModels());
        EXPECT_EQ(failure([&] { broken.vocabulary(); }).first, Kind::notInitialized);
    }
}

// Four threads race on the first load, and exactly two loads in total show that only one thread
// loaded the pair.
TEST_F(TamselModelStoreTest, ConcurrentFirstLoadsLoadOnce) {
    writeRepository(temp.path());
    auto s = store();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.loadIfNeeded(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(fakes.loads.size(), 2u);
}

// The hub serves the variant's sub-folder of the shared repository.
class TamselDownloadTest : public ::testing::Test {
protected:
    // Serves the three files under the variant's sub-folder of the remote repository; each model
    // bundle is a single model.json.
    void serve(TamselVariant variant) {
        const std::string repo = variant.repo().remotePath();
        const std::string folder = variant.subdirectory() + "/";
        hub.addFile(repo, folder + "TamselText.mlmodelc/model.json", "{}");
        hub.addFile(repo, folder + "TamselAcoustic.mlmodelc/model.json", "{}");
        hub.addFile(repo, folder + "vocab.json", vocabJson());
    }

    TempDir temp;
    quillet::test::TestHub hub;
    ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
    // A nullopt value leaves HF_TOKEN unset for the test.
    ScopedEnv token{"HF_TOKEN", std::nullopt};
    ScopedEnv home{"HOME", (temp / "home").string()};
    FakeModels fakes;
};

TEST_F(TamselDownloadTest, MissingFilesAreFetchedIntoTheGivenOrDefaultRoot) {
    serve(TamselVariant::fp32());
    // An explicit root gets root/tamsel-8m-coreml/fp32, and no cache directory is made under HOME.
    TamselModelStore given(TamselVariant::fp32(), temp / "models", Units::cpuOnly, fakes.loader());
    given.loadIfNeeded();
    EXPECT_TRUE(fs::exists(temp / "models" / "tamsel-8m-coreml" / "fp32" / "vocab.json"));
    EXPECT_FALSE(fs::exists(temp / "home" / ".cache"));

    // Passing nullopt as the root falls back to HOME/.cache/vocalith/Models.
    TamselModelStore byDefault(TamselVariant::fp32(), std::nullopt, Units::cpuOnly, fakes.loader());
    byDefault.loadIfNeeded();
    EXPECT_TRUE(fs::exists(temp / "home" / ".cache" / "vocalith" / "Models" / "tamsel-8m-coreml" / "fp32" / "vocab.json"));
    // The served vocabJson maps "a" to 1.
    EXPECT_EQ(byDefault.vocabulary()->map.at("a"), 1);

    // A variant the hub does not have fails with the hub's text, and nothing loads.
    fakes.loads.clear();
    // The hub serves only fp32, so the int8 files are missing and the download fails before any
    // model is loaded.
    TamselModelStore missing(TamselVariant::int8(), temp / "models", Units::cpuOnly, fakes.loader());
    const auto [kind, text] = failure([&] { missing.loadIfNeeded(); });
    EXPECT_EQ(kind, Kind::downloadFailed);
    EXPECT_EQ(text.rfind("Tamsel model download failed: ", 0), 0u) << text;
    EXPECT_TRUE(fakes.loads.empty());
}

}  // namespace
}  // namespace vocalith
