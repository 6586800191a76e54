#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/Capabilities.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModels.hpp"
#include "Vocalith/Shared/DomainError.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using quillet::test::readFile;
using quillet::test::ScopedEnv;
using quillet::test::TempDir;
using quillet::test::TestHub;
using quillet::test::writeFile;

// A vocabulary with a piece for every id below the version's blank; the first and the last are marked.
std::string fullVocabulary(AsrModelVersion version, const std::string& mark = "p") {
    const int64_t last = version.blankId() - 1;
    return quillet::test::parakeetVocabularyJson({{0, mark + "0"}, {last, mark + std::to_string(last)}},
                                                 version.blankId());
}

// The files of one compiled tiny model, written into `folder`.
void writeTinyModel(const fs::path& folder) {
    for (const auto& [file, bytes] : quillet::test::tinyBundleFiles()) writeFile(folder / file, bytes);
}

// Every model of `version` and a complete vocabulary in `folder`.
void writeVersion(const fs::path& folder, AsrModelVersion version) {
    for (const auto& name : AsrModels::getRequiredModels(version, ParakeetEncoderPrecision::int8))
        writeTinyModel(folder / name);
    writeFile(folder / AsrModels::getModelFileNames(version, ParakeetEncoderPrecision::int8).vocabulary,
              fullVocabulary(version));
}

// The hub's offline switch, put back when the test ends.
struct OfflineHub {
    OfflineHub() { ModelHub::setOfflineMode(true); }
    ~OfflineHub() { ModelHub::setOfflineMode(false); }
};

TEST(AsrModels, ParsesBothVocabularyForms) {
    struct Case {
        std::string text;
        std::optional<AsrModels::Vocabulary> vocabulary;  // none: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"(["a", "b"])", AsrModels::Vocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"0": "a", "+1": "b", "x": "c", "": "d", "1 ": "e"})", AsrModels::Vocabulary{{0, "a"}, {1, "b"}},
         ""},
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
        EXPECT_EQ(error.description(),
                  "ASR model 'absent.json' not found at: " + (temp / "absent.json").string());
    }
}

TEST(AsrModels, FileSetsFollowVersionAndPrecision) {
    using Set = std::unordered_set<std::string>;
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::v3, ParakeetEncoderPrecision::int4),
              (Set{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                   "JointDecisionv3.mlmodelc"}));
    EXPECT_EQ(
        AsrModels::getRequiredModels(AsrModelVersion::ultra, ParakeetEncoderPrecision::int4),
        (Set{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}));
    EXPECT_EQ(AsrModels::getRequiredModels(AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8),
              (Set{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    EXPECT_EQ(AsrModels::getModelFileNames(AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8).vocabulary,
              "vocab.json");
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
            EXPECT_EQ(error.text(),
                      version.displayName() +
                          " requires a model runtime with the operations of its compressed encoder, "
                          "which this one lacks. Use AsrModelVersion.ultra instead.");
        }
        EXPECT_THROW(AsrModels::download(folder, false, version), AsrModelsError);
    }
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(AsrModelVersion::ultra));
    EXPECT_FALSE(fs::exists(temp / "Models")) << "refused before any file is touched";
    platform::ml::overrideCapabilities({});
}

TEST(AsrModels, ModelsExistInfersTheVersionFromThePath) {
    TempDir temp;
    const fs::path root = temp / "Models";
    writeVersion(root / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3);
    writeVersion(root / "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m);
    struct Case {
        const char* folder;
        bool exists;
    };
    // The folder read is always the inferred version's own, beside the one given.
    const Case cases[]{{"parakeet-tdt-0.6b-v3", true},
                       {"PARAKEET-TDT-CTC-110M", true},
                       {"no-marker", true},  // taken as v3
                       {"parakeet-tdt-ctc-110m-with-parakeet-tdt-0.6b-v3", true},
                       {"parakeet-tdt-0.6b-v2", false},
                       {"parakeet-ja", false}};
    for (const Case& c : cases) EXPECT_EQ(AsrModels::modelsExist(root / c.folder), c.exists) << c.folder;
    fs::remove(root / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(root / "no-marker"));
    EXPECT_TRUE(AsrModels::modelsExist(root / "x-parakeet-tdt-ctc-110m-and-parakeet-tdt-0.6b-v3"))
        << "the fused version's marker is tried first";
}

TEST(AsrModels, LocalLoadReadsOnlyTheFolderGiven) {
    TempDir temp;
    const fs::path folder = temp / "anywhere";  // not named after any repository
    writeVersion(folder, AsrModelVersion::v3);
    const auto loaded = AsrModels::loadLocal(folder, AsrModelVersion::v3);
    EXPECT_TRUE(loaded.preprocessor && loaded.encoder && loaded.decoder && loaded.joint);
    EXPECT_FALSE(loaded.ctcHead);
    EXPECT_EQ(loaded.vocabulary.size(), 8192u);
    EXPECT_EQ(loaded.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    writeTinyModel(folder / "CtcHead.mlmodelc");
    EXPECT_TRUE(AsrModels::loadLocal(folder, AsrModelVersion::v3).ctcHead)
        << "a CTC head there is taken for any version";

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        AsrModelsError::Kind kind;
        std::string description;
    };
    const fs::path broken = temp / "broken";
    const std::vector<Case> cases{
        {"an id below the blank missing",
         [](const fs::path& f) {
             // Nothing but the vocabulary: it is checked before any model is looked for.
             fs::remove_all(f);
             writeFile(f / "parakeet_vocab.json", "[\"a\", \"b\"]");
         },
         AsrModelsError::Kind::loadingFailed,
         "Failed to load ASR models: Local vocabulary must contain every token before the blank ID"},
        {"no preprocessor", [](const fs::path& f) { fs::remove_all(f / "Preprocessor.mlmodelc"); },
         AsrModelsError::Kind::modelNotFound,
         "ASR model 'Preprocessor.mlmodelc' not found at: " + (broken / "Preprocessor.mlmodelc").string()},
        {"no vocabulary", [](const fs::path& f) { fs::remove(f / "parakeet_vocab.json"); },
         AsrModelsError::Kind::modelNotFound,
         "ASR model 'parakeet_vocab.json' not found at: " + (broken / "parakeet_vocab.json").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(broken);
        writeVersion(broken, AsrModelVersion::v3);
        c.damage(broken);
        try {
            AsrModels::loadLocal(broken, AsrModelVersion::v3);
            ADD_FAILURE() << "loaded";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
    }
    // A CTC head that is there but does not load fails the whole local load.
    fs::remove_all(broken);
    writeVersion(broken, AsrModelVersion::v3);
    writeFile(broken / "CtcHead.mlmodelc" / "model.json", "{");
    EXPECT_ANY_THROW(AsrModels::loadLocal(broken, AsrModelVersion::v3));
}

TEST(AsrModels, ValidationReportsAModelThatDoesNotLoadWithoutThrowing) {
    TempDir temp;
    ScopedEnv data("XDG_DATA_HOME", (temp / "data").string());
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
    writeVersion(folder, AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
    writeFile(folder / "Decoder.mlmodelc" / "model.pt", "not a model");
    quillet::test::CaptureFd stderrText;
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
    EXPECT_NE(stderrText.finish().find("Model validation failed: Decoder - "), std::string::npos);
}

class AsrModelsHubTest : public testing::Test {
  protected:
    void publish() {
        for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
            for (const char* file : {"model.json", "model.pt"}) {
                hub.addFile(repo, std::string(name) + ".mlmodelc/" + file,
                            quillet::test::tinyBundleFiles().at(file));
            }
        }
    }

    // The vocabulary listed in the repository, as the hub holds it.
    void publishVocabulary(const std::string& text) {
        quillet::test::HubFileOptions plain;
        plain.lfs = false;
        hub.addFile(repo, "parakeet_vocab.json", text, plain);
    }

    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    // A vocabulary is repaired only with the models it belongs to, so the hub's report names them all.
    // The set is repaired as one, but what was found damaged is the vocabulary, and the report names it.
    const std::string vocabularyDamaged = "Model parakeet-tdt-0.6b-v3/parakeet_vocab.json is damaged: ";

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
    const std::string vocabulary = fullVocabulary(AsrModelVersion::v3);
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"),
                 [&vocabulary](const TestHub::RecordedRequest&) {
                     return TestHub::RawResponse{200, vocabulary, "application/json", {}};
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
    EXPECT_EQ(models.vocabulary.size(), 8192u);
    EXPECT_EQ(models.vocabulary.at(8191), "p8191");
    EXPECT_EQ(models.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(fileRequests(), 0u);

    fs::remove(folder / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
}

TEST_F(AsrModelsHubTest, FetchedVocabularyIsCheckedBeforeItIsWritten) {
    publish();
    std::string body;
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"),
                 [&body](const TestHub::RecordedRequest&) {
                     return TestHub::RawResponse{200, body, "application/json", {}};
                 });
    // Pages the fetch itself recognises (HTML) never get here; these look like JSON but are no vocabulary.
    for (const char* bad : {R"(["a", "b")", "[]", R"({"0": 1})", "null", R"(["a", "b"])"}) {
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
    body = fullVocabulary(AsrModelVersion::v3);
    EXPECT_NO_THROW(AsrModels::download(folder));
    EXPECT_EQ(AsrModels::load(folder).vocabulary.at(0), "p0");
}

TEST_F(AsrModelsHubTest, ForcedDownloadReplacesOnlyTheRepositoryItReads) {
    publish();
    publishVocabulary(fullVocabulary(AsrModelVersion::v3));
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

TEST_F(AsrModelsHubTest, DefaultFoldersAndTheCombinedOperationsLoadThroughTheHub) {
    publish();
    publishVocabulary(fullVocabulary(AsrModelVersion::v3));
    ScopedEnv data("XDG_DATA_HOME", (temp / "data").string());
    const auto downloaded = AsrModels::downloadAndLoad(folder);
    EXPECT_TRUE(downloaded.joint);
    EXPECT_TRUE(AsrModels::modelsExist(folder));

    // The default folder of v3 is fetched on first use, then served from the cache.
    const fs::path cache = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    EXPECT_EQ(cache, temp / "data" / "Vocalith" / "Models" / "parakeet-tdt-0.6b-v3");
    EXPECT_EQ(AsrModels::loadFromCache().vocabulary.size(), 8192u);
    EXPECT_TRUE(AsrModels::modelsExist(cache));
    hub.clearRequests();
    EXPECT_EQ(AsrModels::loadWithAutoRecovery().version, AsrModelVersion::v3);
    EXPECT_TRUE(AsrModels::loadWithAutoRecovery(folder).preprocessor);
    EXPECT_EQ(fileRequests(), 0u);
}

// A vocabulary in the cache that does not parse, or lacks ids the models emit, is a damaged file of the
// repository: the load replaces it from the hub; offline it is reported and left alone.
TEST_F(AsrModelsHubTest, DamagedVocabularyIsFetchedAgainExceptOffline) {
    publish();
    const std::string good = fullVocabulary(AsrModelVersion::v3, "good");
    publishVocabulary(good);
    AsrModels::download(folder);
    const fs::path vocabulary = folder / "parakeet_vocab.json";
    struct Case {
        const char* damage;
        std::string problem;
    };
    const Case cases[]{
        {R"(["a", "b")", "Vocabulary parsing failed"},
        {"{}", "Local vocabulary must contain every token before the blank ID"},
        {R"(["a", "b"])", "Local vocabulary must contain every token before the blank ID"},
        {R"({"0": 7})", "Vocabulary file has unexpected format"},
    };
    // Offline the hub's report of a damaged file comes through as it does for a damaged model, so that a
    // caller can offer the same way out.
    const auto expectDamaged = [this](const std::function<void()>& call, const std::string& problem) {
        try {
            call();
            ADD_FAILURE() << "loaded";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::modelDamaged);
            EXPECT_EQ(error.description(), vocabularyDamaged + problem);
        } catch (...) {
            ADD_FAILURE() << describeError(std::current_exception());
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        writeFile(vocabulary, c.damage);
        {
            OfflineHub offline;
            hub.clearRequests();
            expectDamaged([&] { AsrModels::load(folder); }, c.problem);
            expectDamaged([&] { AsrModels::download(folder); }, c.problem);  // present is not enough
            EXPECT_EQ(readFile(vocabulary), c.damage) << "nothing touched offline";
            EXPECT_TRUE(hub.requests().empty());
        }
        EXPECT_EQ(AsrModels::load(folder).vocabulary.at(8191), "good8191");
        EXPECT_EQ(readFile(vocabulary), good);
        EXPECT_EQ(fileRequests(), 1u) << "only the vocabulary is fetched again";
    }
    // Asking for the download repairs it as well.
    writeFile(vocabulary, "{}");
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_EQ(readFile(vocabulary), good);

    // The hub's own copy is no better: it is taken once, and the load fails on it without a second fetch.
    publishVocabulary(R"(["a", "b"])");
    writeFile(vocabulary, "{}");
    hub.clearRequests();
    try {
        AsrModels::load(folder);
        ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.text(), "Local vocabulary must contain every token before the blank ID");
    }
    EXPECT_EQ(readFile(vocabulary), R"(["a", "b"])");
    EXPECT_EQ(fileRequests(), 1u);

    // When no good copy can be had, the damage is what the error says first, and the file stays.
    writeFile(vocabulary, "{}");
    hub.addFault(TestHub::listingPath(repo, "main"), TestHub::Fault::statusCode(404), 5);
    try {
        AsrModels::load(folder);
        ADD_FAILURE() << "loaded";
    } catch (const DownloadError& error) {
        EXPECT_EQ(
            error.description().rfind(
                vocabularyDamaged + "Local vocabulary must contain every token before the blank ID; ", 0),
            0u)
            << error.description();
    }
    EXPECT_EQ(readFile(vocabulary), "{}");
}

// Models that are not the hub's (a set trained here, say) with a vocabulary that lacks ids below the
// blank: the hub's vocabulary belongs to the hub's models, so it never comes alone. Offline the report
// names the vocabulary, the file found damaged; with the hub allowed, every file of the set that differs
// from the hub's copy is replaced with the vocabulary, and the folder holds the hub's set whole.
TEST_F(AsrModelsHubTest, AVocabularyIsReplacedOnlyWithTheModelsItBelongsTo) {
    publish();
    const std::string good = fullVocabulary(AsrModelVersion::v3, "good");
    publishVocabulary(good);
    AsrModels::download(folder);
    const std::string hubJson = quillet::test::tinyBundleFiles().at("model.json");
    const std::vector<std::string> models{"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"};
    for (const std::string& name : models)
        writeFile(folder / (name + ".mlmodelc") / "model.json", hubJson + "\n");
    const fs::path vocabulary = folder / "parakeet_vocab.json";
    std::string earlier = "[";
    for (int id = 0; id < 2560; ++id)
        earlier += std::string(id ? "," : "") + "\"e" + std::to_string(id) + "\"";
    earlier += "]";
    writeFile(vocabulary, earlier);
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
    EXPECT_FALSE(AsrModels::modelsUsable(folder, AsrModelVersion::v3)) << "the load would refuse it";
    {
        OfflineHub offline;
        hub.clearRequests();
        try {
            AsrModels::load(folder);
            ADD_FAILURE() << "loaded";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.description(),
                      vocabularyDamaged + "Local vocabulary must contain every token before the blank ID");
        }
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_EQ(readFile(vocabulary), earlier);
    }
    hub.clearRequests();
    EXPECT_EQ(AsrModels::load(folder).vocabulary.at(8191), "good8191");
    EXPECT_EQ(readFile(vocabulary), good);
    for (const std::string& name : models)
        EXPECT_EQ(readFile(folder / (name + ".mlmodelc") / "model.json"), hubJson)
            << name << " left beside it";
    EXPECT_EQ(fileRequests(), 5u) << "the four differing models and the vocabulary";
    EXPECT_TRUE(AsrModels::modelsUsable(folder, AsrModelVersion::v3));
}

// A hub that publishes its models in another bundle layout has no set that loads here, so its vocabulary
// would only ever come beside models it does not belong to: the repair refuses it from the listing,
// fetches nothing and leaves the folder as it was.
TEST_F(AsrModelsHubTest, AHubOfAnotherBundleLayoutLendsNoVocabulary) {
    for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
        for (const char* file : {"coremldata.bin", "model.mil", "weights/weight.bin"})
            hub.addFile(repo, std::string(name) + ".mlmodelc/" + file, std::string(64, 'c'));
    }
    publishVocabulary(fullVocabulary(AsrModelVersion::v3, "hub"));
    writeVersion(folder, AsrModelVersion::v3);
    const fs::path vocabulary = folder / "parakeet_vocab.json";
    const std::string earlier = quillet::test::parakeetVocabularyJson({}, 2560);
    writeFile(vocabulary, earlier);
    hub.clearRequests();
    try {
        const auto models = AsrModels::load(folder);
        ADD_FAILURE() << "loaded beside a vocabulary ending in " << models.vocabulary.at(8191);
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::modelDamaged);
        EXPECT_EQ(
            error.description().rfind(
                vocabularyDamaged + "Local vocabulary must contain every token before the blank ID; ", 0),
            0u)
            << error.description();
        EXPECT_NE(error.description().find(".mlmodelc on the hub holds neither model.pt nor model.json"),
                  std::string::npos)
            << error.description();
    } catch (...) {
        ADD_FAILURE() << describeError(std::current_exception());
    }
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_TRUE(readFile(vocabulary) == earlier) << "the vocabulary was replaced";
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc" / "coremldata.bin"));
}

// The same holds for a vocabulary that is missing beside models from elsewhere: the download brings the
// hub's models with the hub's vocabulary, even when the listing lacks the vocabulary and it is fetched
// directly.
TEST_F(AsrModelsHubTest, AMissingVocabularyIsFetchedOnlyWithTheModelsItBelongsTo) {
    publish();
    const std::string vocabulary = fullVocabulary(AsrModelVersion::v3);
    hub.setRoute(TestHub::resolvePath(repo, "main", "parakeet_vocab.json"),
                 [&vocabulary](const TestHub::RecordedRequest&) {
                     return TestHub::RawResponse{200, vocabulary, "application/json", {}};
                 });
    const std::string hubJson = quillet::test::tinyBundleFiles().at("model.json");
    const std::vector<std::string> models{"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"};
    for (const std::string& name : models) {
        writeFile(folder / (name + ".mlmodelc") / "model.json", hubJson + "\n");
        writeFile(folder / (name + ".mlmodelc") / "model.pt",
                  quillet::test::tinyBundleFiles().at("model.pt"));
    }
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_EQ(readFile(folder / "parakeet_vocab.json"), vocabulary);
    for (const std::string& name : models)
        EXPECT_EQ(readFile(folder / (name + ".mlmodelc") / "model.json"), hubJson)
            << name << " left beside it";
}

}  // namespace
}  // namespace vocalith
