/*
 * Tests the engine's model store: how the `models status` command chooses the models folder and
 * decides that each model is present, how the progress throttle turns download progress into JSON
 * events, how download-permission scopes switch the download client's offline mode, and which
 * engine errors loading the recogniser raises. Status tests build model folders on disk with test
 * helpers and run a fresh engine process after each change, then read the single JSON line it
 * prints. Throttle and permission tests call the store's types directly, and the last test drives
 * the recogniser load in-process with offline mode on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "EngineProcess.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/Models.hpp"
#include "Support/Hub/TinyBundle.hpp"
#include "Support/TempDir.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/Shared/Download/HFClient.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::runEngine;
using test::TempDir;
using vocalith::DownloadPhase;
using vocalith::DownloadProgress;

// Appends the extra words to `models status`, runs the engine, and expects exit code 0 and exactly
// one newline in stdout. It then parses the whole output as one JSON object; a failed expectation
// prints stderr or stdout but parsing still proceeds.
nlohmann::json statusLine(const std::vector<std::string>& extra, test::EngineOptions options) {
    std::vector<std::string> words{"models", "status"};
    words.insert(words.end(), extra.begin(), extra.end());
    const auto run = runEngine(words, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    return nlohmann::json::parse(run.out);
}

// Creates any missing parent folders first, so fixtures can be written at any depth; the default
// text leaves an empty file.
void touch(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    test::writeFile(path, text);
}

// Each case pairs a value of QUILLET_MODELS_DIR and extra command words with the folder the status
// must report. An unset or empty variable falls back to the library folder under XDG_DATA_HOME,
// and a trailing slash is dropped. A relative variable or option resolves against the engine's
// working folder, `~` expands to HOME, and the option, in either the spaced or the `=` form, wins
// over the variable.
TEST(ModelsStatus, ModelsFolderComesFromOptionThenEnvironmentThenLibrary) {
    TempDir dir;
    const std::string home = std::getenv("HOME");
    const std::string library = std::string(std::getenv("XDG_DATA_HOME")) + "/Vocalith/Models";
    struct Case {
        std::optional<std::string> env;
        std::vector<std::string> words;
        std::string cacheDir;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, library},
        {"", {}, library},  // an empty variable counts as absent
        {"/abs/models/", {}, "/abs/models"},
        {"rel", {}, (dir / "rel").string()},
        {"/abs/models", {"--models-dir", "~/mine"}, home + "/mine"},
        {"/abs/models", {"--models-dir=other"}, (dir / "other").string()},
    };
    for (const auto& c : cases) {
        // The engine runs inside the temporary folder, which is why relative paths are expected
        // under it.
        auto options = test::inFolder(dir.path());
        options.env["QUILLET_MODELS_DIR"] = c.env;
        const auto status = statusLine(c.words, options);
        EXPECT_EQ(status["cacheDir"], c.cacheDir);
        const auto& models = status["models"];
        // Exactly three models are reported, each with a fixed id and a fixed subfolder of the
        // chosen folder; nothing is written to these folders, so every model is absent.
        EXPECT_EQ(models.size(), 3u);
        EXPECT_EQ(models["asr"], nlohmann::json({{"id", "parakeet-tdt-0.6b-v3"},
                                                 {"present", false},
                                                 {"path", c.cacheDir + "/parakeet-tdt-0.6b-v3"}}));
        EXPECT_EQ(models["diarization"], nlohmann::json({{"id", "pyannote-segmentation+wespeaker-v2"},
                                                         {"present", false},
                                                         {"path", c.cacheDir + "/speaker-diarization"}}));
        EXPECT_EQ(models["speakerTurns"], nlohmann::json({{"id", "nemotron-3-diarization-offline"},
                                                          {"present", false},
                                                          {"path", c.cacheDir + "/nemotron-3-diarization"}}));
    }
}

// Builds a full fixture for all three models, then breaks and restores one piece at a time. Each
// check runs a new engine process, so presence must reflect the files as they are at that moment.
TEST(ModelsStatus, PresenceIsReadFromTheDiskEveryTime) {
    TempDir root;
    const fs::path asr = root / "parakeet-tdt-0.6b-v3";
    const fs::path diarization = root / "speaker-diarization";
    const fs::path turns = root / "nemotron-3-diarization";
    // Compiled models that pass the checks a load makes of their files.
    const auto compiled = [](const fs::path& folder) {
        // Every compiled model folder receives the same tiny bundle files that pass the load
        // checks.
        for (const auto& [file, bytes] : test::tinyBundleFiles()) touch(folder / file, bytes);
    };
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
        compiled(asr / name);
    touch(asr / "parakeet_vocab.json", test::parakeetVocabularyJson());
    for (const char* name :
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"})
        compiled(diarization / name);
    const fs::path turnModel = turns / "monolithic/v2/Nemotron3Diarizer_offline.mlmodelc";
    compiled(turnModel);
    // This size is the accepted one: the "short" breakage below shows that an asset of another
    // size makes the speaker-turn model absent.
    touch(turns / "learnable_sil_emb.bin", std::string(512 * 4, '\0'));

    // Uses default options with only the models folder set, and returns the flags in the order
    // recogniser, diarizer, speaker-turn model.
    const auto present = [&] {
        auto options = test::EngineOptions();
        options.env["QUILLET_MODELS_DIR"] = root.path().string();
        const auto models = statusLine({}, options)["models"];
        return std::tuple<bool, bool, bool>{models["asr"]["present"], models["diarization"]["present"],
                                            models["speakerTurns"]["present"]};
    };
    // The diarizer lacks its PLDA parameters; the speaker-turn model lacks its weights marker.
    EXPECT_EQ(present(), std::make_tuple(true, false, false));

    // With the PLDA parameters in place the diarizer turns present. The marker cases show that
    // whitespace around the expected tag is tolerated, while another tag, trailing text, an empty
    // file or a long run of leading padding is refused.
    touch(diarization / "plda-parameters.json", test::pldaParametersJson());
    struct Marker {
        std::string text;
        bool accepted;
    };
    for (const auto& [text, accepted] :
         std::vector<Marker>{{"ga-2026-09-23\n", true},
                             {"  ga-2026-09-23 \r\n\t", true},
                             {"ga-2025-01-01\n", false},
                             {"ga-2026-09-23x", false},
                             {"", false},
                             {std::string(5000, ' ') + "ga-2026-09-23", false}}) {
        touch(turns / ".vocalith-nemotron3-weights", text);
        EXPECT_EQ(present(), std::make_tuple(true, true, accepted)) << text.size();
    }

    // The speaker-turn model is present exactly when its loader would fetch nothing and accept its files:
    // a half-compiled model, an asset of the wrong size or a program that is no archive is not.
    touch(turns / ".vocalith-nemotron3-weights", "ga-2026-09-23\n");
    // An empty replacement means the file is deleted; any other text overwrites it.
    const std::vector<std::pair<fs::path, std::string>> breakages = {
        {turnModel / "model.pt", ""},
        {turnModel / "model.json", ""},
        {turns / "learnable_sil_emb.bin", "short"},
        {turnModel / "model.pt", "not an archive"}};
    for (const auto& [file, contents] : breakages) {
        // Saving the original bytes lets each breakage be undone exactly, so every case is tested
        // on its own against an otherwise complete model.
        const std::string kept = test::readFile(file);
        if (contents.empty())
            fs::remove(file);
        else
            touch(file, contents);
        EXPECT_EQ(present(), std::make_tuple(true, true, false)) << file;
        touch(file, kept);
        EXPECT_EQ(present(), std::make_tuple(true, true, true)) << file;
    }
    // The recogniser is present exactly when its load would take the vocabulary as it is: one that does
    // not parse, or lacks an id below the blank (an earlier set's 2560 pieces), is not.
    const std::string vocabulary = test::readFile(asr / "parakeet_vocab.json");
    // Only the recogniser flips to absent for each bad vocabulary; the good copy is written back
    // afterwards.
    for (const std::string& bad : {std::string(), std::string("{"), test::parakeetVocabularyJson({}, 2560)}) {
        touch(asr / "parakeet_vocab.json", bad);
        EXPECT_EQ(present(), std::make_tuple(false, true, true)) << bad.substr(0, 20);
    }
    touch(asr / "parakeet_vocab.json", vocabulary);
    EXPECT_EQ(present(), std::make_tuple(true, true, true));

    // Removes a whole compiled model folder rather than a single file inside it.
    fs::remove_all(asr / "Decoder.mlmodelc");
    EXPECT_EQ(present(), std::make_tuple(false, true, true)) << "a half-compiled model is not present";
}

// Progress prints when the whole percent, the phase, the completed-file count or the compiled file
// changes; a new total alone does not count. 0.12345 and 0.125 both count as 12 percent, so only
// the first prints. 0.9995 prints a fraction of 1, because the printed fraction is rounded to
// thousandths, yet it still counts as 99 percent, so 0.9991 afterwards prints nothing. A NaN or
// infinite fraction is dropped, and 1e300 is held to 1.
TEST(ModelStoreThrottle, PrintsOnlyWhenPercentOrPhaseChanges) {
    std::vector<std::string> printed;
    ModelStore::Throttle throttle(
        "asr", [&](const ModelStore::ProgressEvent& event) { printed.push_back(encodeJson(event)); });
    // Each call clears the capture, makes one report and asserts it printed at most once,
    // returning that line or an empty string.
    const auto line = [&](double f, DownloadPhase phase) -> std::string {
        printed.clear();
        throttle.report(DownloadProgress{f, phase});
        EXPECT_LE(printed.size(), 1u);
        return printed.empty() ? "" : printed.front();
    };
    EXPECT_EQ(line(0.0, DownloadPhase::listing()),
              R"({"event":"progress","model":"asr","phase":"listing","fraction":0})");
    EXPECT_EQ(line(0.004, DownloadPhase::listing()), "");
    EXPECT_EQ(
        line(0.12345, DownloadPhase::downloading(0, 4)),
        R"({"event":"progress","model":"asr","phase":"downloading","fraction":0.123,"completedFiles":0,"totalFiles":4})");
    EXPECT_EQ(line(0.125, DownloadPhase::downloading(0, 4)), "");
    EXPECT_EQ(line(0.129, DownloadPhase::downloading(0, 5)), "") << "a new total alone prints nothing";
    EXPECT_NE(line(0.129, DownloadPhase::downloading(1, 5)), "") << "a finished file prints";
    EXPECT_EQ(
        line(0.9995, DownloadPhase::downloading(1, 5)),
        R"({"event":"progress","model":"asr","phase":"downloading","fraction":1,"completedFiles":1,"totalFiles":5})")
        << "rounded half away from zero";
    EXPECT_EQ(line(0.9991, DownloadPhase::downloading(1, 5)), "") << "still 99 percent";
    EXPECT_EQ(line(0.9991, DownloadPhase::compiling("Encoder")),
              R"({"event":"progress","model":"asr","phase":"compiling","fraction":0.999,"file":"Encoder"})");
    EXPECT_NE(line(0.9991, DownloadPhase::compiling("Decoder")), "");
    // A fraction that is not a number is dropped; one out of range is held to 0...1.
    EXPECT_EQ(line(NAN, DownloadPhase::listing()), "");
    EXPECT_EQ(line(INFINITY, DownloadPhase::listing()), "");
    EXPECT_EQ(line(1e300, DownloadPhase::listing()),
              R"({"event":"progress","model":"asr","phase":"listing","fraction":1})");
}

// Eight threads each send the same report a thousand times. Only the first report changes percent
// or phase, so exactly one print proves that two threads cannot both see the change; the counter
// is atomic because the callback runs on the reporting threads.
TEST(ModelStoreThrottle, ConcurrentReportsOfOneStepPrintOnce) {
    std::atomic<int> printed{0};
    ModelStore::Throttle throttle("diarization", [&](const ModelStore::ProgressEvent&) { ++printed; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                throttle.report(DownloadProgress{0.5, DownloadPhase::downloading(3, 9)});
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(printed.load(), 1);
}

// Loads overlap (the models load while audio is decoded); scopes that end out of order must neither
// lift the ban while a load without permission still runs nor leave it on after all have ended.
TEST(DownloadPermission, OverlappingScopesKeepTheSwitchOnUntilTheLastEnds) {
    // Runs with offline mode both off and on beforehand. Two non-permitting scopes and one
    // permitting scope overlap and end out of order. Offline mode stays on while any
    // non-permitting scope lives, and once they have ended it returns to its earlier state even
    // though the permitting scope is still alive, so permission never lifts a ban that was set
    // before the scopes.
    for (const bool before : {false, true}) {
        vocalith::HFClient::setOfflineMode(before);
        auto first = std::make_unique<DownloadPermission>(false);
        auto second = std::make_unique<DownloadPermission>(false);
        const DownloadPermission permitted(true);
        first.reset();
        EXPECT_TRUE(vocalith::HFClient::offlineMode()) << "a load without permission still runs";
        second.reset();
        EXPECT_EQ(vocalith::HFClient::offlineMode(), before);
    }
    // Clears the global offline flag so later tests start with downloads allowed.
    vocalith::HFClient::setOfflineMode(false);
}

// Points the store at an empty temporary folder. The helper checks the error code, the exit code
// and the message prefix; a load that returns normally is recorded as a failure.
TEST(ModelStoreLoadAsr, MissingOrBrokenModelsBecomeEngineErrors) {
    TempDir dir;
    ModelStore::setOverrideRoot(dir.path());
    vocalith::HFClient::setOfflineMode(true);  // nothing may be fetched
    const auto expectError = [](bool allowDownload, const std::string& code, int exitCode,
                                const std::string& prefix) {
        try {
            ModelStore::loadAsr(allowDownload);
            ADD_FAILURE() << "no error";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code, code);
            EXPECT_EQ(error.exitCode, exitCode);
            EXPECT_EQ(error.message.substr(0, prefix.size()), prefix) << error.message;
        }
    };
    expectError(false, "models_missing", 4,
                "Parakeet model not downloaded. Run `quillet-engine models download --asr`.");
    // Allowed to download but unable to: the failure is the loader's, not a missing model.
    expectError(true, "processing_failed", 5, "Could not load Parakeet: ");

    // On disk but unreadable: not present (its load would refuse it), yet the load reports the damage it
    // finds rather than a model never downloaded.
    for (const char* name :
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        // Each of the four compiled models gets a model.json that does not parse and a one-byte
        // program, so the folders exist but cannot load.
        touch(ModelStore::asrFolder() / name / "model.json", "{broken");
        touch(ModelStore::asrFolder() / name / "model.pt", "x");
    }
    touch(ModelStore::asrFolder() / "parakeet_vocab.json", test::parakeetVocabularyJson());
    EXPECT_FALSE(ModelStore::asrPresent());
    expectError(false, "processing_failed", 5, "Could not load Parakeet: ");
    // A vocabulary its load refuses makes the recogniser not present, yet the load reports the damage it
    // finds rather than a model never downloaded.
    touch(ModelStore::asrFolder() / "parakeet_vocab.json", "[\"a\"]");
    EXPECT_FALSE(ModelStore::asrPresent());
    expectError(false, "processing_failed", 5, "Could not load Parakeet: ");
}

}  // namespace
}  // namespace quillet
