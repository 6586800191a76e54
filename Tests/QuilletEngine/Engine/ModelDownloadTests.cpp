/*
 * Tests the engine's `models download` command, and that `models status`, transcribe, diarize and
 * meeting agree with what sits in the models folder. Each test runs the engine as a separate
 * process against an in-process test hub and a temporary models folder. The ModelDownload fixture
 * publishes tiny model bundles for three repositories, runs the engine pointed at the hub, and
 * reads each model's presence back from `models status`. ModelFolders also writes working tiny
 * models to a source folder and serves those instead. Standard output is parsed as one JSON object
 * per line, and failures are read from the last JSON error line of standard error. The checks
 * cover the order of events, the exit codes (4 for missing models, 5 for processing, 6 for
 * download), exact messages and how many file fetches reach the hub.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineProcess.hpp"
#include "PipelineModels.hpp"
#include "Platform/ML/BundleBuilder.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::TestHub;

// Maps each relative file name to its bytes for one tiny model folder; every published model
// folder gets this same set.
const std::map<std::string, std::string>& bundleFiles() {
    return test::tinyBundleFiles();
}

// Repository paths and the diarizer's pinned revision come from the engine's own Repo table, so
// the hub serves exactly the paths the engine asks for.
const std::string asrRepo = vocalith::Repo::parakeetV3.remotePath();
const std::string diarizerRepo = vocalith::Repo::diarizer.remotePath();
const std::string diarizerRevision = vocalith::Repo::diarizer.revision();
const std::string turnsRepo = vocalith::Repo::nemotron3Diarization.remotePath();
// The one build of the speaker-turn repository that should be fetched; a second build is published
// beside it to prove it is left alone.
const std::string turnsModel = "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc";

// Holds every parsed output line in output order; `of` filters them by their "event" field, and a
// line without one is treated as having an empty event.
struct Lines {
    std::vector<json> all;
    std::vector<json> of(const std::string& event) const {
        std::vector<json> found;
        for (const auto& line : all) {
            if (line.value("event", "") == event) found.push_back(line);
        }
        return found;
    }
};

// Splits on '\n' and parses each piece as JSON, so every line must be JSON: a blank line between
// two others would make json::parse throw and fail the test. For "a\nb\n" the pieces are "a"
// (0..1) and "b" (2..3). Then start reaches the size, so no empty trailing piece is parsed. Text
// without a final newline gets its last piece through the npos branch, and empty output gives no
// lines.
Lines parseLines(const std::string& out) {
    Lines lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        lines.all.push_back(json::parse(out.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

class ModelDownload : public testing::Test {
  protected:
    // The three repositories as the hub serves them; `skip` leaves one file path out.
    void publish(const std::set<std::string>& skip = {}) {
        // The skip key is "repository:path", so a case can hold back one exact file. Files go to
        // revision "main" unless a revision is given.
        const auto add = [&](const std::string& repo, const std::string& path, const std::string& bytes,
                             const std::string& revision = "main") {
            if (!skip.count(repo + ":" + path)) hub->addFile(repo, path, bytes, {}, revision);
        };
        const auto addBundle = [&](const std::string& repo, const std::string& folder,
                                   const std::string& revision = "main") {
            // Publishes every file of the tiny bundle under `folder`, giving e.g.
            // "Encoder.mlmodelc/model.pt".
            for (const auto& [file, bytes] : bundleFiles()) add(repo, folder + "/" + file, bytes, revision);
        };
        // The recogniser needs four model folders plus a vocabulary, all on "main".
        for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"})
            addBundle(asrRepo, std::string(name) + ".mlmodelc");
        add(asrRepo, "parakeet_vocab.json", test::parakeetVocabularyJson());
        // The diarizer's files go under its pinned revision, so a fetch of "main" would not find
        // them.
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"})
            addBundle(diarizerRepo, std::string(name) + ".mlmodelc", diarizerRevision);
        add(diarizerRepo, "plda-parameters.json", test::pldaParametersJson(), diarizerRevision);
        addBundle(turnsRepo, turnsModel);
        // Another build of the same repository, which the offline preset must not fetch.
        addBundle(turnsRepo, "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc");
        // The silence embedding side file the speaker-turn model needs, published as 2048 zero
        // bytes.
        add(turnsRepo, "learnable_sil_emb.bin", std::string(2048, '\0'));
    }

    test::EngineRun run(std::vector<std::string> words, test::EngineOptions options = {}) {
        // Every run gets --models-dir, so the engine reads and writes only the test's temporary
        // folder.
        words.insert(words.end(), {"--models-dir", models.string()});
        // options.env is replaced, not merged, so any env a caller put in options is dropped.
        // REGISTRY_URL aims all fetches at the test hub, and the other registry, token and
        // models-folder variables are listed with std::nullopt instead of a value.
        options.env = {{"REGISTRY_URL", hub->baseURL()},
                       {"MODEL_REGISTRY_URL", std::nullopt},
                       {"HF_TOKEN", std::nullopt},
                       {"HUGGING_FACE_HUB_TOKEN", std::nullopt},
                       {"HUGGINGFACEHUB_API_TOKEN", std::nullopt},
                       {"QUILLET_MODELS_DIR", std::nullopt}};
        return test::runEngine(words, options);
    }

    // Runs `models status` and picks out the three "present" flags. EXPECT rather than ASSERT lets
    // the map still come back; output that is not JSON would throw from json::parse.
    std::map<std::string, bool> presence() {
        const auto result = run({"models", "status"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto status = json::parse(result.out);
        return {{"asr", status["models"]["asr"]["present"]},
                {"diarization", status["models"]["diarization"]["present"]},
                {"speakerTurns", status["models"]["speakerTurns"]["present"]}};
    }

    // Counts requests whose path contains "/resolve/". The tests use this as the number of file
    // fetches, with listing requests left out.
    std::size_t fileRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub->requests())
            count += request.path.find("/resolve/") != std::string::npos;
        return count;
    }

    // Held by pointer so a case can swap in a fresh hub, dropping earlier faults, files and
    // recorded requests.
    std::unique_ptr<TestHub> hub = std::make_unique<TestHub>();
    TempDir temp;
    fs::path models = temp / "Models";
};

TEST_F(ModelDownload, FetchesTheChosenModelsInOrderAndReportsThem) {
    publish();
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> keys;
    };
    // With no flags the command fetches the recogniser and the diarizer but not the speaker-turn
    // model.
    const std::vector<Case> cases = {
        {{"--asr"}, {"asr"}},
        {{"--diarization"}, {"diarization"}},
        {{"--speaker-turns"}, {"speakerTurns"}},
        {{}, {"asr", "diarization"}},
        {{"--asr", "--diarization", "--speaker-turns"}, {"asr", "diarization", "speakerTurns"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags));
        // Each case starts from an empty folder, so status must first report all three models
        // absent.
        fs::remove_all(models);
        EXPECT_EQ(presence(), (std::map<std::string, bool>{
                                  {"asr", false}, {"diarization", false}, {"speakerTurns", false}}));

        std::vector<std::string> words{"models", "download"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        const auto result = run(words);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto lines = parseLines(result.out);

        // Each model's progress lines come before its model_done line, and the models come in order.
        std::vector<std::string> order;
        // Consecutive lines of one model collapse into one entry in `order`. If a model's lines
        // resumed after another model's, it would appear twice and the comparison below would
        // fail.
        for (const auto& line : lines.all) {
            const std::string event = line["event"];
            // The final "done" line has no "model" field, so it is skipped before that field is
            // read.
            if (event == "done") continue;
            const std::string model = line["model"];
            if (order.empty() || order.back() != model) order.push_back(model);
            if (event == "progress") {
                // Every progress fraction must lie in [0, 1].
                const double fraction = line["fraction"];
                EXPECT_GE(fraction, 0.0);
                EXPECT_LE(fraction, 1.0);
            }
        }
        EXPECT_EQ(order, c.keys);
        // Each chosen model must report at least one progress line in the "downloading" phase, not
        // only other phases.
        for (const auto& key : c.keys) {
            EXPECT_TRUE(std::any_of(lines.all.begin(), lines.all.end(), [&](const json& line) {
                return line["event"] == "progress" && line["model"] == key && line["phase"] == "downloading";
            })) << key;
        }
        const auto done = lines.of("model_done");
        ASSERT_EQ(done.size(), c.keys.size());
        // For each key, the id the engine reports and the folder name under the models directory
        // it stores into.
        const std::map<std::string, std::pair<std::string, std::string>> expected = {
            {"asr", {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3"}},
            {"diarization", {"pyannote-segmentation+wespeaker-v2", "speaker-diarization"}},
            {"speakerTurns", {"nemotron-3-diarization-offline", "nemotron-3-diarization"}}};
        for (std::size_t i = 0; i < done.size(); ++i) {
            const auto& [id, folder] = expected.at(c.keys[i]);
            // The whole object is compared, so a model_done line with an extra field, another id
            // or a path outside the models folder fails. The i-th line must also match the i-th
            // chosen key.
            EXPECT_EQ(done[i], json({{"event", "model_done"},
                                     {"model", c.keys[i]},
                                     {"id", id},
                                     {"path", (models / folder).string()}}));
        }

        // The summary must be the last line and appear exactly once, naming the models directory
        // as cacheDir.
        ASSERT_EQ(lines.all.back()["event"], "done");
        EXPECT_EQ(lines.of("done").size(), 1u);
        EXPECT_EQ(lines.all.back()["cacheDir"], models.string());
        // Models not chosen must read false in both the done line and a fresh status, so one
        // download never marks another present.
        std::map<std::string, bool> wanted{{"asr", false}, {"diarization", false}, {"speakerTurns", false}};
        for (const auto& key : c.keys) wanted[key] = true;
        for (const auto& [key, present] : wanted)
            EXPECT_EQ(lines.all.back()["models"][key]["present"], present) << key;
        EXPECT_EQ(presence(), wanted);
    }
    // After the last case, which fetched the speaker-turn model, the other build in the same
    // repository must not be on disk, and a marker file holds a fixed text line.
    EXPECT_FALSE(fs::exists(models / "nemotron-3-diarization/monolithic/v2/Nemotron3Diarizer_fast.mlmodelc"));
    EXPECT_EQ(readFile(models / "nemotron-3-diarization/.vocalith-nemotron3-weights"), "ga-2026-09-23\n");

    // A second download finds everything on disk and fetches nothing.
    hub->clearRequests();
    const auto again = run({"models", "download", "--asr", "--diarization", "--speaker-turns"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(parseLines(again.out).of("model_done").size(), 3u);
    EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(ModelDownload, AFailureStopsTheCommandAndClaimsNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> flags;
        std::string failPath;               // answered 404 for as long as the case runs
        std::set<std::string> unpublished;  // repository:path left off the hub
        std::string message;                // the error message starts with this
        std::string failedKey;
    };
    const std::vector<Case> cases = {
        {"listing of the recogniser",
         {"--asr", "--diarization"},
         TestHub::listingPath(asrRepo, "main"),
         {},
         "Parakeet download failed: ",
         "asr"},
        {"a recogniser file",
         {"--asr"},
         TestHub::resolvePath(asrRepo, "main", "Decoder.mlmodelc/model.pt"),
         {},
         "Parakeet download failed: ",
         "asr"},
        {"a diarizer file",
         {"--diarization"},
         TestHub::resolvePath(diarizerRepo, diarizerRevision, "Embedding.mlmodelc/model.pt"),
         {},
         "Diarizer download failed: ",
         "diarization"},
        {"the speaker-turn model",
         {"--speaker-turns"},
         TestHub::resolvePath(turnsRepo, "main", turnsModel + "/model.pt"),
         {},
         "Speaker turns download failed: ",
         "speakerTurns"},
        {"vocabulary missing on the hub",
         {"--asr"},
         "",
         {asrRepo + ":parakeet_vocab.json"},
         "Parakeet download failed: ",
         "asr"},
        {"PLDA parameters missing on the hub",
         {"--diarization"},
         "",
         {diarizerRepo + ":plda-parameters.json"},
         "Diarizer download failed: ",
         "diarization"},
        {"silence embedding missing on the hub",
         {"--speaker-turns"},
         "",
         {turnsRepo + ":learnable_sil_emb.bin"},
         "Speaker turns download failed: Failed to load Nemotron 3 diarization model: Missing "
         "learnable_sil_emb.bin",
         "speakerTurns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh hub per case, so the previous case's fault and unpublished file do not carry
        // over.
        hub = std::make_unique<TestHub>();
        fs::remove_all(models);
        publish(c.unpublished);
        if (!c.failPath.empty())
            hub->addFault(c.failPath, TestHub::Fault::statusCode(404, "Not Found"), 1000);

        std::vector<std::string> words{"models", "download"};
        words.insert(words.end(), c.flags.begin(), c.flags.end());
        const auto result = run(words);
        // Exit code 6 is the download failure code.
        EXPECT_EQ(result.exitCode, 6) << result.err;
        // Parsing starts at the last `{"error"` in standard error, skipping any warnings printed
        // before it.
        const auto error = json::parse(result.err.substr(result.err.rfind("{\"error\"")))["error"];
        EXPECT_EQ(error["code"], "download_failed");
        const std::string message = error["message"];
        // rfind with position 0 returning 0 is a starts-with test: the message must begin with the
        // case's text.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;

        // Nothing after the failure: no model_done for it, no later model, no done line.
        const auto lines = parseLines(result.out);
        EXPECT_TRUE(lines.of("model_done").empty());
        EXPECT_TRUE(lines.of("done").empty());
        // Only the first case also asks for the diarizer. Since the recogniser comes first, a
        // failure there must stop the diarizer's repository from being touched at all. The other
        // recogniser cases request only --asr, so for them this loop finds nothing.
        if (c.failedKey == "asr") {
            for (const auto& request : hub->requests()) {
                EXPECT_EQ(request.path.find(diarizerRepo), std::string::npos) << "fetched after the failure";
            }
        }
        // The failed model must not be reported present afterwards, so nothing half-fetched
        // counts.
        EXPECT_FALSE(presence().at(c.failedKey));
    }
}

TEST_F(ModelDownload, ARepositoryOfAnotherBundleLayoutIsRefusedByNameWithoutFetching) {
    // The published repositories hold compiled models of another platform: neither model.pt nor
    // model.json.
    const std::map<std::string, std::string> foreign = {{"coremldata.bin", std::string(64, 'c')},
                                                        {"model.mil", "program(1.0)"},
                                                        {"weights/weight.bin", std::string(256, 'w')},
                                                        {"metadata.json", "[{}]"}};
    // Every diarizer model folder gets only the foreign files; the PLDA parameters and the silence
    // embedding are still published normally.
    for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
        for (const auto& [file, bytes] : foreign) {
            hub->addFile(diarizerRepo, std::string(name) + ".mlmodelc/" + file, bytes, {}, diarizerRevision);
        }
    }
    hub->addFile(diarizerRepo, "plda-parameters.json", test::pldaParametersJson(), {}, diarizerRevision);
    for (const auto& [file, bytes] : foreign) hub->addFile(turnsRepo, turnsModel + "/" + file, bytes);
    hub->addFile(turnsRepo, "learnable_sil_emb.bin", std::string(2048, '\0'));
    // A short recording, so diarize has an input to open before it tries to load its models.
    TempDir audio;
    test::writeWavFile(audio / "a.wav", 16000, 1, std::vector<float>(16000, 0.1f));
    const std::string layout =
        " on the hub holds neither model.pt nor model.json: this engine loads a model as a "
        ".mlmodelc folder holding model.pt and model.json, a layout the repository does not "
        "publish";
    // The expected reason names Embedding.mlmodelc, and the same text must appear in the download
    // error and in the diarize load error.
    const std::string why = "Embedding.mlmodelc" + layout;

    const auto download = run({"models", "download", "--diarization"});
    EXPECT_EQ(download.exitCode, 6);
    EXPECT_NE(
        download.err.find(R"({"error":{"code":"download_failed","message":"Diarizer download failed: )" +
                          why + "\"}}\n"),
        std::string::npos)
        << download.err;
    // Even with --allow-download, diarize fails at loading (exit 5, processing_failed) with the
    // same reason rather than as a download failure.
    const auto diarize = run({"diarize", "--input", (audio / "a.wav").string(), "--allow-download"});
    EXPECT_EQ(diarize.exitCode, 5);
    EXPECT_NE(
        diarize.err.find(R"({"error":{"code":"processing_failed","message":"Could not load the diarizer: )" +
                         why + "\"}}\n"),
        std::string::npos)
        << diarize.err;
    const auto turns = run({"models", "download", "--speaker-turns"});
    EXPECT_EQ(turns.exitCode, 6);
    // The speaker-turn failure names the model's full folder path within its repository.
    EXPECT_NE(turns.err.find("Speaker turns download failed: " + turnsModel + layout + "\"}}\n"),
              std::string::npos)
        << turns.err;
    // The listing told all: not one file was fetched.
    EXPECT_EQ(fileRequests(), 0u);
}

// Working tiny models as the engine's store lays them out, a recording they hear a word in, and the error
// line a command ends with.
class ModelFolders : public ModelDownload {
  protected:
    // The recording is two seconds of silence with "hello" spoken at 0.5, written at 16000 with
    // one channel, so transcribe and diarize have something to hear.
    void SetUp() override {
        test::writeAsrModels(source);
        test::writeDiarizerModels(source);
        auto audio = test::silence(2);
        test::speak(audio, {{"hello", 0.5}});
        test::writeWavFile(input, 16000, 1, audio, true);
    }
    // Serves the source's models as the hub's repositories.
    void publishSource(const std::set<std::string>& skip = {}) {
        // Publishes every file below the source folder at the same relative path, except the
        // revision marker. `skip` matches those relative paths.
        const auto add = [&](const std::string& repo, const std::string& folder,
                             const std::string& revision) {
            for (const auto& [path, bytes] : test::filesBelow(source / folder)) {
                if (path != ".vocalith-revision" && !skip.count(path))
                    hub->addFile(repo, path, bytes, {}, revision);
            }
        };
        add(asrRepo, "parakeet-tdt-0.6b-v3", "main");
        add(diarizerRepo, "speaker-diarization", diarizerRevision);
    }
    // Builds the exact error line the engine prints. The message is pasted in unescaped, so it
    // must hold no quote or backslash.
    static std::string errorLine(const std::string& code, const std::string& message) {
        return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
    }
    // The last line with its line break.
    static std::string lastLine(const std::string& text) {
        // For "a\nb\n\n": end is 2 (the 'b'), start is 1, and substr(2, 1) gives "b", returned as
        // "b\n". With no newline before `end`, start is npos, and end - npos wraps to end + 1,
        // taking the text from its first byte. Empty text, or text of newlines only, gives "".
        const auto end = text.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        const auto start = text.rfind('\n', end);
        return text.substr(start == std::string::npos ? 0 : start + 1, end - start) + "\n";
    }

    fs::path source = temp / "Source";
    fs::path input = temp / "hello.wav";
};

// The states an interrupted download, a copy, a full disk or damage leave a model set in, each put on one
// model of the recogniser and one of the diarizer, or on a side file. Presence means what the load would
// accept: a set counted present loads; one that is not is reported not downloaded, naming what blocks it
// when part of it is there, or damaged, naming the file; a leftover beside whole files blocks nothing.
// models download then brings every state whole from the hub, fetching nothing for a set that is.
TEST_F(ModelFolders, StatusAndLoadAgreeOnEveryStateOfAModelSet) {
    publishSource();
    // The source's decoder program, kept to check that every repair restores it byte for byte.
    const std::string program = readFile(source / "parakeet-tdt-0.6b-v3/Decoder.mlmodelc/model.pt");
    using Leave = std::function<void(const fs::path& folder)>;
    // `leave` on the Decoder and the Embedding.
    const auto onModels = [](Leave leave) {
        // The same damage goes to one recogniser model and one diarizer model, so both commands
        // see it in the same case.
        return [leave](const fs::path& models) {
            leave(models / "parakeet-tdt-0.6b-v3/Decoder.mlmodelc");
            leave(models / "speaker-diarization/Embedding.mlmodelc");
        };
    };
    // Builds the expected text for a set that is not downloaded, with an optional reason in
    // parentheses after it.
    const auto missing = [](const std::string& detail) { return "not downloaded" + detail; };
    struct Case {
        std::string name;
        std::function<void(const fs::path& models)> leave;
        // Empty: the command works. "not downloaded…": exit 4 with that text after the model's name.
        // Otherwise exit 5, the damaged file named with the way out: the text after "Model <folder>/", and
        // after a "…" what the message says later.
        std::string asr;
        // Same encoding as `asr`, for the diarize command and the diarization presence flag.
        std::string diarization;
    };
    const std::vector<Case> cases = {
        {"whole", [](const fs::path&) {}, "", ""},
        {"missing", onModels([](const fs::path& folder) { fs::remove_all(folder); }), missing(""),
         missing("")},
        {"empty folder", onModels([](const fs::path& folder) {
             fs::remove_all(folder);
             fs::create_directories(folder);
         }),
         missing(" (Missing model.json in model: Decoder.mlmodelc)"),
         missing(" (Missing model.json in model: Embedding.mlmodelc)")},
        {"model.json only", onModels([](const fs::path& folder) { fs::remove(folder / "model.pt"); }),
         missing(" (Missing model.pt in model: Decoder.mlmodelc)"),
         missing(" (Missing model.pt in model: Embedding.mlmodelc)")},
        {"model.pt only", onModels([](const fs::path& folder) { fs::remove(folder / "model.json"); }),
         missing(" (Missing model.json in model: Decoder.mlmodelc)"),
         missing(" (Missing model.json in model: Embedding.mlmodelc)")},
        {"zero-byte model.pt",
         onModels([](const fs::path& folder) { test::writeFile(folder / "model.pt", ""); }),
         missing(" (Empty model.pt in model: Decoder.mlmodelc)"),
         missing(" (Empty model.pt in model: Embedding.mlmodelc)")},
        {"a folder where the program belongs", onModels([](const fs::path& folder) {
             fs::remove(folder / "model.pt");
             fs::create_directories(folder / "model.pt");
         }),
         missing(" (Empty model.pt in model: Decoder.mlmodelc)"),
         missing(" (Empty model.pt in model: Embedding.mlmodelc)")},
        {"model.pt.partial alone (an interrupted transfer)", onModels([](const fs::path& folder) {
             const std::string bytes = readFile(folder / "model.pt");
             fs::remove(folder / "model.pt");
             test::writeFile(folder / "model.pt.partial", bytes.substr(0, bytes.size() / 2));
             // An interrupted transfer leaves half the program as model.pt.partial and a temp
             // file; without a model.pt the set is unfinished, not present.
             test::writeFile(folder / ".model.pt.5f0c2a.tmp", bytes.substr(0, 100));
         }),
         missing(" (Unfinished download of model.pt in model: Decoder.mlmodelc)"),
         missing(" (Unfinished download of model.pt in model: Embedding.mlmodelc)")},
        {"a file model.pt.partial beside a whole model.pt", onModels([](const fs::path& folder) {
             // A partial copy and its etag beside a whole model.pt are leftovers, and the set
             // still loads and counts as present.
             fs::copy_file(folder / "model.pt", folder / "model.pt.partial");
             test::writeFile(folder / "model.pt.partial.etag", "\"a\"");
         }),
         "", ""},
        {"a folder model.pt.partial beside a whole model.pt",
         onModels([](const fs::path& folder) { fs::create_directories(folder / "model.pt.partial/inner"); }),
         "", ""},
        {"partial copies of files no load reads", onModels([](const fs::path& folder) {
             // Partial names on files and folders the load never reads also block nothing.
             test::writeFile(folder / "weights/old.bin.partial", "old");
             fs::create_directories(folder / "cache.partial");
         }),
         "", ""},
        {"a program that fails its CRC-32 check", onModels([](const fs::path& folder) {
             // One bit of the pickle's first byte flipped, its CRC-32 left as it was.
             std::string bytes = readFile(folder / "model.pt");
             // Reads a little-endian 16-bit field at `at`, as ZIP headers store them.
             const auto u16 = [&](std::size_t at) {
                 return std::size_t(std::uint8_t(bytes[at])) | std::size_t(std::uint8_t(bytes[at + 1])) << 8;
             };
             // Walks the ZIP local file headers (signature "PK\3\4") until one whose name ends in
             // "/data.pkl". The name's length sits at offset 26 and the name itself starts at
             // offset 30.
             std::size_t local = 0;
             while ((local = bytes.find(std::string("PK\x03\x04", 4), local)) != std::string::npos &&
                    !bytes.substr(local + 30, u16(local + 26)).ends_with("/data.pkl")) {
                 ++local;
             }
             ASSERT_NE(local, std::string::npos);
             // The entry's data begins after the 30-byte header, the name and the extra field
             // (length at offset 28). Its first byte gets its low bit flipped while the stored
             // CRC-32 stays as it was.
             bytes[local + 30 + u16(local + 26) + u16(local + 28)] ^= 0x01;
             test::writeFile(folder / "model.pt", bytes);
         }),
         "Decoder.mlmodelc is damaged: …fails its CRC-32 check",
         "Embedding.mlmodelc is damaged: …fails its CRC-32 check"},
        {"a model.json that is no JSON",
         onModels([](const fs::path& folder) { test::writeFile(folder / "model.json", "{{{"); }),
         "Decoder.mlmodelc is damaged: ", "Embedding.mlmodelc is damaged: "},
        {"a vocabulary that is no JSON",
         [](const fs::path& models) {
             // A vocabulary cut off mid-object is damage to the recogniser only; the diarizer's
             // expectation stays empty.
             test::writeFile(models / "parakeet-tdt-0.6b-v3/parakeet_vocab.json", R"({"0": "a", )");
         },
         "parakeet_vocab.json is damaged: ", ""},
        {"PLDA parameters that are no JSON",
         [](const fs::path& models) {
             test::writeFile(models / "speaker-diarization/plda-parameters.json", "[1,2");
         },
         "", "plda-parameters.json is damaged: "},
    };
    // Checks one command against a case's text in one of three shapes. Empty means exit 0. "not
    // downloaded…" means exit 4 with a models_missing line naming the model and the download
    // command. Anything else means exit 5 with a processing_failed line for a damaged file.
    const auto expectOutcome = [&](const test::EngineRun& run, const std::string& expected,
                                   const std::string& what, const std::string& folder,
                                   const std::string& prefix, const std::string& command) {
        if (expected.empty()) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
        } else if (expected.starts_with("not downloaded")) {
            EXPECT_EQ(run.exitCode, 4) << run.err;
            EXPECT_EQ(
                lastLine(run.err),
                errorLine("models_missing",
                          what + " " + expected + ". Run `quillet-engine models download " + command + "`."));
        } else {
            EXPECT_EQ(run.exitCode, 5) << run.err;
            const std::string line = lastLine(run.err);
            // For "Decoder.mlmodelc is damaged: …fails its CRC-32 check" the line must start with
            // prefix + "Model parakeet-tdt-0.6b-v3/Decoder.mlmodelc is damaged: ", and "fails its
            // CRC-32 check" must appear later. "…" is several bytes in UTF-8, so its size() is
            // used rather than 1.
            const auto later = expected.find("…");
            EXPECT_TRUE(line.starts_with(R"({"error":{"code":"processing_failed","message":")" + prefix +
                                         "Model " + folder + "/" + expected.substr(0, later)))
                << line;
            if (later != std::string::npos) {
                EXPECT_NE(line.find(expected.substr(later + std::string("…").size())), std::string::npos)
                    << line;
            }
            // Every damaged-file message ends by pointing at --allow-download.
            EXPECT_TRUE(line.ends_with(". Run with --allow-download to replace it with a fresh copy.\"}}\n"))
                << line;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models);
        // Each case damages a fresh copy of the whole source, so one case's damage never leaks
        // into the next.
        fs::copy(source, models, fs::copy_options::recursive);
        c.leave(models);

        // Status must agree with the load: a set counts present exactly when its command is
        // expected to work. The source has no speaker-turn model, so that flag is always false
        // here.
        EXPECT_EQ(presence(), (std::map<std::string, bool>{{"asr", c.asr.empty()},
                                                           {"diarization", c.diarization.empty()},
                                                           {"speakerTurns", false}}));
        hub->clearRequests();
        expectOutcome(run({"transcribe", "--input", input.string()}), c.asr, "Parakeet model",
                      "parakeet-tdt-0.6b-v3", "Could not load Parakeet: ", "--asr");
        expectOutcome(run({"diarize", "--input", input.string()}), c.diarization, "Diarization model",
                      "speaker-diarization", "Could not load the diarizer: ", "--diarization");
        // Neither command was given --allow-download, so not even a listing may reach the hub.
        EXPECT_TRUE(hub->requests().empty()) << "nothing is fetched without permission";

        // An explicit download must bring every state back to whole, including the decoder program
        // the damage touched.
        const auto download = run({"models", "download", "--asr", "--diarization"});
        ASSERT_EQ(download.exitCode, 0) << download.err;
        const auto done = parseLines(download.out).all.back();
        EXPECT_EQ(done["models"]["asr"]["present"], true);
        EXPECT_EQ(done["models"]["diarization"]["present"], true);
        EXPECT_EQ(readFile(models / "parakeet-tdt-0.6b-v3/Decoder.mlmodelc/model.pt"), program);
        // For states that already load, the download may list but must fetch no file.
        if (c.asr.empty() && c.diarization.empty()) {
            EXPECT_EQ(fileRequests(), 0u);
        }
    }
    // Once whole, the last state loads.
    EXPECT_EQ(run({"transcribe", "--input", input.string()}).exitCode, 0);
}

// Only the recogniser's vocabulary is damaged. The set is repaired as one (the hub's vocabulary belongs to
// the hub's models), but every report says what was found damaged: the vocabulary, by name.
TEST_F(ModelFolders, ADamagedVocabularyIsReportedAsTheVocabularyOnEveryPath) {
    // The exact text the engine gives for a vocabulary that lacks tokens before the blank ID.
    const std::string damaged =
        "Model parakeet-tdt-0.6b-v3/parakeet_vocab.json is damaged: Local vocabulary must contain every "
        "token "
        "before the blank ID";
    const std::string wayOut = ". Run with --allow-download to replace it with a fresh copy.";
    const fs::path vocabulary = models / "parakeet-tdt-0.6b-v3/parakeet_vocab.json";
    // Starts from a whole copy and then replaces only the vocabulary with a two-entry array.
    const auto damage = [&] {
        fs::remove_all(models);
        fs::copy(source, models, fs::copy_options::recursive);
        test::writeFile(vocabulary, R"(["a", "b"])");
    };
    TempDir meetingAudio;
    // The same silent file serves as both the mic and the system input of the meeting command.
    test::writeWavFile(meetingAudio / "mic.wav", 16000, 1, test::silence(2), true);
    struct Case {
        std::string name;
        std::vector<std::string> words;
        bool hubAnswers;
        int exitCode;
        std::string line;  // the last line of standard error, or its start when it ends with "…"
    };
    const std::vector<Case> cases = {
        {"transcribe offline",
         {"transcribe", "--input", input.string()},
         true,
         5,
         errorLine("processing_failed", "Could not load Parakeet: " + damaged + wayOut)},
        {"meeting offline",
         {"meeting", "--mic", (meetingAudio / "mic.wav").string(), "--system",
          (meetingAudio / "mic.wav").string()},
         true,
         5,
         errorLine("processing_failed", "Could not load Parakeet: " + damaged + wayOut)},
        {"models download, hub unreachable",
         {"models", "download", "--asr"},
         false,
         6,
         R"({"error":{"code":"download_failed","message":"Parakeet download failed: )" + damaged +
             "; no fresh copy could be listed: …"},
        {"transcribe allowed to download, hub unreachable",
         {"transcribe", "--input", input.string(), "--allow-download"},
         false,
         5,
         R"({"error":{"code":"processing_failed","message":"Could not load Parakeet: )" + damaged +
             "; no fresh copy could be listed: …"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub = std::make_unique<TestHub>();
        publishSource();
        if (!c.hubAnswers)
            hub->addFault(TestHub::listingPath(asrRepo, "main"), TestHub::Fault::statusCode(404), 1000);
        damage();
        const auto result = run(c.words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const std::string last = lastLine(result.err);
        // For an expected line ending in "…", only the part before the ellipsis must match the
        // start of the actual last line, since the listing error's wording follows it.
        if (c.line.ends_with("…")) {
            EXPECT_EQ(last.substr(0, c.line.size() - std::string("…").size()),
                      c.line.substr(0, c.line.size() - std::string("…").size()));
        } else {
            EXPECT_EQ(last, c.line);
        }
        // In every case, offline or failed, the damaged vocabulary must still be on disk
        // unchanged.
        EXPECT_EQ(readFile(vocabulary), R"(["a", "b"])") << "a damaged file stays until a good copy arrives";
    }
    // The hub's copy repairs it.
    hub = std::make_unique<TestHub>();
    publishSource();
    damage();
    // Status must agree with the load and report the damaged set absent before the repair.
    EXPECT_FALSE(presence().at("asr"));
    const auto repaired = run({"transcribe", "--input", input.string(), "--allow-download"});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_EQ(readFile(vocabulary), readFile(source / "parakeet-tdt-0.6b-v3/parakeet_vocab.json"));
    // The repair compares the local set with the hub's listing and fetches only the file that
    // differs, so exactly one file request is made.
    EXPECT_EQ(fileRequests(), 1u) << "only the vocabulary differs from the hub's set";
    EXPECT_TRUE(presence().at("asr"));
}

TEST_F(ModelDownload, AFullDiskIsReportedAsWhatItIs) {
    publish();
    fs::create_directories(models);
    test::EngineOptions options;
    // fullFolder asks the runner to make the models folder behave as full; where it cannot, it
    // returns fullDiskUnavailable and the test is skipped.
    options.fullFolder = models;
    const auto result = run({"models", "download", "--diarization"}, options);
    if (result.exitCode == test::fullDiskUnavailable) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(result.exitCode, 6) << result.err;
    const auto error = json::parse(result.err.substr(result.err.rfind("{\"error\"")))["error"];
    EXPECT_EQ(error["code"], "download_failed");
    const std::string message = error["message"];
    // The operating system's own out-of-space text must reach the download error message.
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
}

TEST_F(ModelDownload, AFileListedWithoutAnIdIsStoredWithAWarning) {
    publish();
    // The PLDA file (not LFS: a git oid) and a model file (an LFS record) listed without any id.
    test::HubFileOptions noId;
    // The PLDA file is re-published with no id in its listing and lfs off; then the same options
    // with lfs on apply to one model file.
    noId.listedId = false;
    noId.lfs = false;
    hub->addFile(diarizerRepo, "plda-parameters.json", test::pldaParametersJson(), noId, diarizerRevision);
    noId.lfs = true;
    hub->addFile(diarizerRepo, "Embedding.mlmodelc/model.json", bundleFiles().at("model.json"), noId,
                 diarizerRevision);
    const auto result = run({"models", "download", "--diarization"});
    // A missing id still lets the download succeed, with a warning on standard error for each such
    // file.
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const std::string path : {"plda-parameters.json", "Embedding.mlmodelc/model.json"}) {
        EXPECT_NE(result.err.find(path + " is listed without a content id (oid): it is stored unverified"),
                  std::string::npos)
            << result.err;
    }
    // Files listed with their ids, such as the Segmentation model's model.json, must get no
    // warning.
    EXPECT_EQ(result.err.find("Segmentation.mlmodelc/model.json is listed without"), std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace quillet
