// transcribe, diarize, voice and meeting end to end: tiny models in a models folder, WAV files written
// by the test, the engine run as a child process and its documents compared whole.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EngineProcess.hpp"
#include "PipelineModels.hpp"
#include "Platform/ML/BundleBuilder.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Support/Hub/TestHub.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"
#include "Vocalith/Repo.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::SpokenWord;

// Wall-clock figures vary from run to run; everything else is compared exactly.
std::string steady(const std::string& text) {
    // Both patterns are compiled once. The rtf pattern also covers exponent forms, so a ratio such
    // as 1.5e-05 is replaced whole by 0.
    static const std::regex processing(R"("processingMs":[0-9]+)"), rtf(R"("rtf":[0-9.e+-]+)");
    return std::regex_replace(std::regex_replace(text, processing, R"("processingMs":0)"), rtf, R"("rtf":0)");
}

// The message is inserted without escaping, so this only matches error lines whose messages need
// no JSON escapes.
std::string errorLine(const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":")" + message + "\"}}\n";
}

// Models are written once per suite into a shared TempDir that every test reads. Each test gets
// its own hub, its own temporary folder and the path of an empty models folder.
class PipelineCommands : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new test::TempDir;
        test::writeAsrModels(*shared_ / "Models");
        test::writeDiarizerModels(*shared_ / "Models");
    }
    static void TearDownTestSuite() {
        // The shared folder is removed once all of the suite's tests have run.
        delete shared_;
        shared_ = nullptr;
    }
    static fs::path modelsWithEverything() { return *shared_ / "Models"; }

    // Every run passes the models folder as --models-dir, starts in temp and points REGISTRY_URL
    // at this test's hub. It clears HF_TOKEN, QUILLET_MODELS_DIR and QUILLET_DEBUG so the user's
    // own environment cannot change the outcome. adjust runs after these defaults, so whatever it
    // sets wins.
    test::EngineRun run(std::vector<std::string> words, const fs::path& models,
                        const std::function<void(test::EngineOptions&)>& adjust = {}) {
        words.insert(words.end(), {"--models-dir", models.string()});
        test::EngineOptions options;
        options.cwd = temp.path();
        options.env = {{"REGISTRY_URL", hub.baseURL()},
                       {"HF_TOKEN", std::nullopt},
                       {"QUILLET_MODELS_DIR", std::nullopt},
                       {"TMPDIR", (temp / "tmp").string()},
                       {"QUILLET_DEBUG", std::nullopt}};
        if (adjust) adjust(options);
        // temp/tmp is made before each run because several tests check afterwards that the engine
        // left it empty.
        fs::create_directories(temp / "tmp");
        return test::runEngine(words, options);
    }

    // A copy of every model, named `name`, whose recogniser's encoder runs `code` instead.
    fs::path modelsWithEncoder(const std::string& name, const std::string& code) {
        const fs::path models = temp / name;
        // The whole set is copied, so the other models stay the same and only the encoder is
        // changed.
        fs::copy(modelsWithEverything(), models, fs::copy_options::recursive);
        fs::path encoder;
        // If there are several Encoder.mlmodelc folders, the last one the walk visits is the one
        // rewritten.
        for (const auto& entry : fs::recursive_directory_iterator(models / "parakeet-tdt-0.6b-v3")) {
            if (entry.path().filename() == "Encoder.mlmodelc") encoder = entry.path();
        }
        if (encoder.empty()) {
            ADD_FAILURE() << "no Encoder.mlmodelc among the models";
            return models;
        }
        // The encoder keeps the description from its model.json, so its inputs and outputs stay
        // declared the same while code replaces what it computes.
        platform::ml::BundleBuilder::write(
            encoder, code, platform::ml::ModelDescription::fromJson(test::readFile(encoder / "model.json")));
        return models;
    }

    fs::path wav(const std::string& name, const std::vector<float>& samples) {
        const fs::path path = temp / name;
        // Samples are written as a 16 kHz mono WAV.
        test::writeWavFile(path, 16000, 1, samples, true);
        return path;
    }

    static inline test::TempDir* shared_ = nullptr;
    test::TestHub hub;
    test::TempDir temp;
    // The fixture never creates this folder. Tests use it to reach models_missing, to check that
    // failing commands leave it absent, or to let --allow-download fill it.
    fs::path empty = temp / "NoModels";
};

// Six seconds with two pairs of words close together, at 0.5 and 1.2 s and at 3.0 and 3.7 s; the
// recogniser returns them as two segments.
std::vector<float> lecture() {
    auto audio = test::silence(6);
    test::speak(audio, {{"hello", 0.5}, {"there", 1.2}, {"agenda", 3.0}, {"budget", 3.7}});
    return audio;
}

TEST_F(PipelineCommands, TranscribePrintsOrWritesItsDocument) {
    const fs::path input = wav("lecture.wav", lecture());
    const std::string document =
        R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":6000,"processingMs":0,"rtf":0,"language":"en","segments":[)"
        R"({"startMs":560,"endMs":1280,"text":"hello there","confidence":0.75},)"
        R"({"startMs":3040,"endMs":3840,"text":"agenda budget","confidence":0.75}],"text":"hello there agenda budget"})";
    // "EN-us" is accepted and reported as "en", so letter case and the region part do not matter.
    const auto printed =
        run({"transcribe", "--input", input.string(), "--language", "EN-us"}, modelsWithEverything());
    EXPECT_EQ(printed.exitCode, 0) << printed.err;
    EXPECT_EQ(steady(printed.out), document + "\n");

    const fs::path output = temp / "out" / "t.json";
    const auto written =
        run({"transcribe", "--input", input.string(), "--output", output.string()}, modelsWithEverything());
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_EQ(written.out, R"({"ok":true,"output":")" + output.string() + "\"}\n");
    std::string auto_ = document;
    // Without --language the written document says "auto". The 15 is the length of "language":"en"
    // with its quotes: 10 + 1 + 4.
    auto_.replace(auto_.find(R"("language":"en")"), 15, R"("language":"auto")");
    EXPECT_EQ(steady(test::readFile(output)), auto_);
}

TEST_F(PipelineCommands, TranscribeTakesAudioLongerThanOneModelWindowInChunks) {
    // 40 s of audio with 30 words, one every 1.25 s starting at 1.0 s, the last at 37.25 s. The
    // recogniser must work through several windows and keep every word, once and in order, in the
    // joined text.
    auto audio = test::silence(40);
    std::vector<SpokenWord> words;
    std::string text;
    const char* cycle[] = {"hello", "there", "agenda", "budget", "review"};
    for (int i = 0; i < 30; ++i) {
        words.push_back({cycle[i % 5], 1.0 + i * 1.25, 0.6});
        text += (i ? " " : "") + std::string(cycle[i % 5]);
    }
    test::speak(audio, words);
    const auto result =
        run({"transcribe", "--input", wav("long.wav", audio).string()}, modelsWithEverything());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(R"("durationMs":40000,)"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with(R"("text":")" + text + "\"}\n")) << result.out;
    // The count of windows the recogniser encoded is for a debugging run only.
    EXPECT_EQ(result.err.find("[Profiling]"), std::string::npos) << result.err;
    const auto debugging =
        run({"transcribe", "--input", (temp / "long.wav").string()}, modelsWithEverything(),
            [](test::EngineOptions& options) { options.env["QUILLET_DEBUG"] = "1"; });
    // Debugging only adds lines to stderr; once timings are normalised, the document on stdout is
    // the same.
    EXPECT_EQ(steady(debugging.out), steady(result.out));
    EXPECT_TRUE(std::regex_search(debugging.err,
                                  std::regex(R"(\[Profiling\] Chunk windows: planned=\d+ encoded=\d+\n)")))
        << debugging.err;
}

// A recogniser whose front end answers NaN or infinity (damaged weights), or whose vocabulary lacks ids the
// models emit, fails the command instead of printing an empty or garbled transcript.
TEST_F(PipelineCommands, ADamagedRecogniserFailsInsteadOfTranscribing) {
    const fs::path input = wav("lecture.wav", lecture());
    // The model keeps its description; its answer is replaced.
    const auto rewrite = [](const char* model, const char* script,
                            std::map<std::string, platform::ml::MultiArray> buffers = {}) {
        return [=](const fs::path& repo) {
            const fs::path folder = repo / model;
            const auto description =
                platform::ml::ModelDescription::fromJson(test::readFile(folder / "model.json"));
            platform::ml::BundleBuilder::write(folder, script, description, buffers);
        };
    };
    // Eight float32 weights with a NaN at index 3, given to the encoder as its "weights" buffer.
    platform::ml::MultiArray nanWeights({8}, platform::ml::DataType::float32);
    nanWeights.setValue(3, std::nan(""));
    struct Case {
        const char* name;
        std::function<void(const fs::path& repo)> damage;
        const char* says;  // in the error message, when the damage itself is named
    };
    const std::vector<Case> cases{
        // NaN made as it runs (0 / 0): a NaN written in the code is refused when the model loads.
        {"the encoder answers NaN", rewrite("Encoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = (inputs["mel"].size(2) + 7) // 8
    return {"encoder": torch.zeros([1, 1024, frames]) / 0.0, "encoder_length": (inputs["mel_length"] + 7) // 8}
)"),
         "Encoder output holds a non-finite value"},
        {"the preprocessor answers infinity", rewrite("Preprocessor.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    n = inputs["audio_signal"].size(1) // 160
    return {"mel": torch.full([1, 1, n], float("inf")), "mel_length": (inputs["audio_length"] + 159) // 160}
)"),
         "Preprocessor output holds a non-finite value"},
        // Damaged weights behind an answer that stays finite (the model hides them, as one that decodes
        // inside itself does) are found when the model loads.
        {"the encoder's weights hold NaN",
         rewrite("Encoder.mlmodelc", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    frames = (inputs["mel"].size(2) + 7) // 8
    encoder = torch.nan_to_num(torch.zeros([1, 1024, frames]) * self.weights.sum())
    return {"encoder": encoder, "encoder_length": (inputs["mel_length"] + 7) // 8}
)",
                 {{"weights", nanWeights}}),
         "model.pt is damaged: buffer 'weights' holds NaN. Run with --allow-download"},
        // A vocabulary the models outrun is refused at load, before it can spell "token_<id>" words, and is
        // reported as damage with the way out, as a damaged model is.
        {"a vocabulary of two pieces",
         [](const fs::path& repo) { test::writeFile(repo / "parakeet_vocab.json", R"(["a", "b"])"); },
         "parakeet_vocab.json is damaged: Local vocabulary must contain every token before the blank ID. "
         "Run with --allow-download"},
    };
    // Each case starts from a fresh copy in "Damaged", removed first so one case's damage cannot
    // carry over into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path models = temp / "Damaged";
        fs::remove_all(models);
        fs::copy(modelsWithEverything(), models, fs::copy_options::recursive);
        c.damage(models / "parakeet-tdt-0.6b-v3");
        const auto result = run({"transcribe", "--input", input.string()}, models);
        // Every kind of damage ends as processing_failed with exit status 5 and nothing on stdout.
        EXPECT_EQ(result.exitCode, 5) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(R"({"error":{"code":"processing_failed","message":")"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

// Every case runs with a models folder that does not exist, so reaching models_missing proves all
// earlier argument checks passed. For example, a missing input with the unknown language "zz"
// gives input_unreadable, which shows the input is checked before the language.
TEST_F(PipelineCommands, ArgumentsAreCheckedInOrderBeforeAnyModelIsLoaded) {
    const std::string clip = wav("clip.wav", lecture()).string(), call = wav("call.wav", lecture()).string();
    const std::string missing = (temp / "missing.wav").string();
    const std::string notAudio = (temp / "notes.txt").string();
    test::writeFile(notAudio, "not audio");
    const struct {
        std::vector<std::string> words;
        int exitCode;
        std::string code;
    } cases[] = {
        {{"transcribe"}, 2, "usage"},
        {{"transcribe", "--input", missing, "--language", "zz"}, 3, "input_unreadable"},
        {{"transcribe", "--input", notAudio}, 3, "input_unreadable"},
        {{"transcribe", "--input", clip, "--language", "english"}, 7, "unsupported_language"},
        {{"transcribe", "--input", clip}, 4, "models_missing"},
        {{"diarize", "--input", missing}, 3, "input_unreadable"},
        {{"diarize", "--input", clip, "--max-speakers", "0"}, 2, "usage"},
        {{"diarize", "--input", clip}, 4, "models_missing"},
        {{"voice"}, 2, "usage"},
        {{"voice", "--input", clip}, 4, "models_missing"},
        {{"meeting", "--system", clip}, 2, "usage"},
        {{"meeting", "--mic", clip}, 2, "usage"},
        {{"meeting", "--mic", missing, "--system", clip}, 3, "input_unreadable"},
        {{"meeting", "--mic", clip, "--system", clip, "--language", "AUTO"}, 7, "unsupported_language"},
        {{"meeting", "--mic", clip, "--system", clip, "--max-speakers", "x"}, 2, "usage"},
        // Neither the cleaned microphone nor the document replaces an input, or the one the other.
        {{"meeting", "--mic", clip, "--system", call, "--clean-out", call}, 2, "usage"},
        {{"meeting", "--mic", clip, "--system", call, "--clean-out", "clip.wav"}, 2, "usage"},
        {{"meeting", "--mic", clip, "--system", call, "--output", "./clip.wav"}, 2, "usage"},
        {{"meeting", "--mic", clip, "--system", call, "--clean-out", "c.wav", "--output", "out/../c.wav"},
         2,
         "usage"},
        {{"transcribe", "--input", clip, "--output", clip}, 2, "usage"},
        {{"diarize", "--input", clip, "--output", "clip.wav"}, 2, "usage"},
        {{"voice", "--input", clip, "--output", clip}, 2, "usage"},
        {{"meeting", "--mic", clip, "--system", clip}, 4, "models_missing"},
    };
    for (const auto& c : cases) {
        // Several cases share their first word, so the trace adds the word count to tell them
        // apart.
        SCOPED_TRACE(c.words[0] + " " + std::to_string(c.words.size()));
        const auto result = run(c.words, empty);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(R"({"error":{"code":")" + c.code + "\""), std::string::npos) << result.err;
    }
    // Exact messages for the two ways --output can collide, and for each missing model kind
    // together with the command that downloads it.
    EXPECT_EQ(run({"voice", "--input", clip, "--output", clip}, empty).err,
              errorLine("usage", "--output must not name one of the inputs"));
    EXPECT_EQ(
        run({"meeting", "--mic", clip, "--system", call, "--clean-out", "c.wav", "--output", "c.wav"}, empty)
            .err,
        errorLine("usage", "--output must not name the --clean-out file"));
    EXPECT_EQ(run({"transcribe", "--input", clip}, empty).err,
              errorLine("models_missing",
                        "Parakeet model not downloaded. Run `quillet-engine models download --asr`."));
    EXPECT_EQ(
        run({"voice", "--input", clip}, empty).err,
        errorLine("models_missing",
                  "Diarization model not downloaded. Run `quillet-engine models download --diarization`."));
    // No failing command created the models folder it was given.
    EXPECT_FALSE(fs::exists(empty));
}

// Declared here and defined further down, beside the diarize tests.
std::vector<float> conversation();

TEST_F(PipelineCommands, AllowDownloadFetchesTheModelsFromTheHub) {
    // The hub serves copies of the local models. The recogniser's files go under its repo path,
    // and the diarizer's go under its path and revision, without dot-prefixed entries.
    const std::string asrRepo = vocalith::Repo::parakeetV3.remotePath();
    for (const auto& [path, bytes] : test::filesBelow(modelsWithEverything() / "parakeet-tdt-0.6b-v3")) {
        hub.addFile(asrRepo, path, bytes);
    }
    const auto& diarizer = vocalith::Repo::diarizer;
    for (const auto& [path, bytes] : test::filesBelow(modelsWithEverything() / "speaker-diarization")) {
        if (!path.starts_with(".")) hub.addFile(diarizer.remotePath(), path, bytes, {}, diarizer.revision());
    }
    const std::string input = wav("lecture.wav", lecture()).string();
    // With --allow-download, the empty models folder is filled from the hub and the command then
    // transcribes as usual.
    const auto transcribed = run({"transcribe", "--input", input, "--allow-download"}, empty);
    EXPECT_EQ(transcribed.exitCode, 0) << transcribed.err;
    EXPECT_NE(transcribed.out.find(R"("text":"hello there agenda budget"})"), std::string::npos)
        << transcribed.out;
    EXPECT_TRUE(fs::exists(empty / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));

    const std::string clip = wav("two.wav", conversation()).string();
    const auto voice = run({"voice", "--input", clip, "--allow-download"}, empty);
    EXPECT_EQ(voice.exitCode, 0) << voice.err;
    EXPECT_TRUE(voice.out.starts_with(R"({"modelId":"pyannote-segmentation+wespeaker-v2","embedding":[)"))
        << voice.out;
    // Now on disk: no download needed.
    EXPECT_EQ(run({"voice", "--input", clip}, empty).out, voice.out);
}

// One flipped bit in one model file: without "--allow-download" the damage is reported and the folder
// left exactly as it is, without a word to the hub; with it, only that file is fetched again, and only a
// good copy replaces it.
TEST_F(PipelineCommands, ADamagedModelIsReportedWithoutPermissionAndReplacedAloneWithIt) {
    const auto& diarizer = vocalith::Repo::diarizer;
    const fs::path models = temp / "Models";
    test::writeDiarizerModels(models);
    for (const auto& [path, bytes] : test::filesBelow(models / "speaker-diarization")) {
        if (!path.starts_with(".")) hub.addFile(diarizer.remotePath(), path, bytes, {}, diarizer.revision());
    }
    const fs::path program = models / "speaker-diarization" / "Segmentation.mlmodelc" / "model.pt";
    const std::string good = test::readFile(program);
    std::string damaged = good;
    // Flips one bit, 0x10, in the middle byte of the segmentation model's program.
    damaged[damaged.size() / 2] ^= 0x10;
    test::writeFile(program, damaged);
    // A snapshot of every file under the models folder, used later to show that refused runs
    // changed nothing.
    const auto before = test::filesBelow(models);
    const std::string input = wav("two.wav", conversation()).string();

    const auto refused = run({"diarize", "--input", input}, models);
    EXPECT_EQ(refused.exitCode, 5);
    // Log lines come first; the error object is the last line.
    const std::string error =
        refused.err.substr(std::min(refused.err.rfind(R"({"error")"), refused.err.size()));
    EXPECT_TRUE(
        error.starts_with(R"({"error":{"code":"processing_failed","message":"Could not load the diarizer: )"
                          "Model speaker-diarization/Segmentation.mlmodelc is damaged: "))
        << refused.err;
    EXPECT_NE(refused.err.find("Run with --allow-download to replace it with a fresh copy."),
              std::string::npos);
    // Without --allow-download the hub receives no request at all.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(test::filesBelow(models), before);

    const std::string programPath = test::TestHub::resolvePath(diarizer.remotePath(), diarizer.revision(),
                                                               "Segmentation.mlmodelc/model.pt");
    // The hub answers 404 for that one file, so the repair cannot get a fresh copy.
    hub.addFault(programPath, test::TestHub::Fault::statusCode(404));
    const auto unfetched = run({"diarize", "--input", input, "--allow-download"}, models);
    EXPECT_EQ(unfetched.exitCode, 5);
    EXPECT_NE(unfetched.err.find("no fresh copy could be fetched"), std::string::npos) << unfetched.err;
    EXPECT_EQ(test::filesBelow(models), before) << "the damaged copy stays until a good one has arrived";

    // Only the requests made by the mending run are counted.
    hub.clearRequests();
    const auto mended = run({"diarize", "--input", input, "--allow-download"}, models);
    EXPECT_EQ(mended.exitCode, 0) << mended.err;
    auto expected = before;
    expected["speaker-diarization/Segmentation.mlmodelc/model.pt"] = good;
    EXPECT_EQ(test::filesBelow(models), expected);
    std::vector<std::string> fetched;
    // Only request paths that contain "/resolve/" are collected, and they must be exactly the
    // damaged file's path, once.
    for (const auto& request : hub.requests()) {
        if (request.path.find("/resolve/") != std::string::npos) fetched.push_back(request.path);
    }
    EXPECT_EQ(fetched, std::vector<std::string>{programPath});
}

// Two voices: a low one that speaks first and longer, and a high one.
std::vector<float> conversation() {
    // 12 s at 16 kHz: "agenda" from 0 to 4 s, "hello" from 5 to 7 s and "budget" from 8 to 11 s,
    // matching the segments the diarize test expects.
    std::vector<float> audio(static_cast<std::size_t>(12 * 16000), 0.0f);
    test::speak(audio, {{"agenda", 0.0, 4.0}, {"hello", 5.0, 2.0}, {"budget", 8.0, 3.0}});
    return audio;
}

// S1 goes to the speaker of the first turn at 0 s, and S2 to the next new voice at 5 s. S1 returns
// at 8 s.
TEST_F(PipelineCommands, DiarizeLabelsSpeakersInOrderOfFirstTurn) {
    const std::string input = wav("two.wav", conversation()).string();
    const auto result = run({"diarize", "--input", input}, modelsWithEverything());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The diarizer's timing lines are for a debugging run only.
    EXPECT_EQ(result.err.find("[Profiling]"), std::string::npos) << result.err;
    const auto debugging = run({"diarize", "--input", input}, modelsWithEverything(),
                               [](test::EngineOptions& options) { options.env["QUILLET_DEBUG"] = "1"; });
    EXPECT_EQ(steady(debugging.out), steady(result.out));
    EXPECT_NE(debugging.err.find("[Profiling] Segmentation timings: windows="), std::string::npos)
        << debugging.err;
    EXPECT_NE(debugging.err.find("[Profiling] Embedding timings: fbankTotal="), std::string::npos)
        << debugging.err;
    EXPECT_EQ(
        steady(result.out),
        R"({"modelId":"pyannote-segmentation+wespeaker-v2","durationMs":12000,"processingMs":0,"segments":[)"
        R"({"speakerId":"S1","startMs":0,"endMs":4000},{"speakerId":"S2","startMs":5000,"endMs":7000},)"
        R"({"speakerId":"S1","startMs":8000,"endMs":11000}]})"
        "\n");

    // Silence gives an empty segment list and exit status 0, not an error.
    const auto silent =
        run({"diarize", "--input", wav("silent.wav", test::silence(3)).string()}, modelsWithEverything());
    EXPECT_EQ(silent.exitCode, 0) << silent.err;
    EXPECT_EQ(
        steady(silent.out),
        R"({"modelId":"pyannote-segmentation+wespeaker-v2","durationMs":3000,"processingMs":0,"segments":[]})"
        "\n");
}

// speechMs 7000 is the low voice's 4000 + 3000 ms; the 2000 ms speaker is left out.
TEST_F(PipelineCommands, VoiceGivesTheLongestSpeakersEmbedding) {
    const auto result =
        run({"voice", "--input", wav("two.wav", conversation()).string()}, modelsWithEverything());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("[Profiling]"), std::string::npos) << result.err;
    // The low voice speaks 4 + 3 s; its embedding is about (-1, 1) before it is made unit length.
    static const std::regex shape(
        R"re(^\{"modelId":"pyannote-segmentation\+wespeaker-v2","embedding":\[([^\]]*)\],"speechMs":7000\}\n$)re");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.out, match, shape)) << result.out;
    std::vector<double> embedding;
    std::stringstream values(match[1].str());
    // The captured list is split on commas and parsed; 256 values of unit length are required.
    for (std::string value; std::getline(values, value, ',');) embedding.push_back(std::stod(value));
    ASSERT_EQ(embedding.size(), 256u);
    double norm = 0;
    for (const double v : embedding) norm += v * v;
    EXPECT_NEAR(norm, 1.0, 1e-6);
    // The first component stays clearly negative after normalising, as a vector near (-1, 1)
    // would.
    EXPECT_LT(embedding[0], -0.5);

    const auto silent =
        run({"voice", "--input", wav("silent.wav", test::silence(3)).string()}, modelsWithEverything());
    // Unlike diarize, voice treats silence as an error: no_speech with exit status 1 and nothing
    // on stdout.
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.out, "");
    EXPECT_TRUE(silent.err.ends_with(errorLine("no_speech", "No voice in the recording."))) << silent.err;
}

// Embeddings come from the tiny models' arithmetic; each is checked for unit length and replaced by
// its speaker's place, so the rest of the document can be compared whole.
std::string withoutEmbeddings(const std::string& text) {
    // Copies the text between matches, with last marking the end of the previous match. Each
    // embedding list is replaced by [1] after its squared norm is checked to be 1 within 1e-5.
    static const std::regex embedding(R"("embedding":\[([^\]]*)\])");
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), embedding);
    std::size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        double norm = 0;
        std::stringstream values((*it)[1].str());
        for (std::string value; std::getline(values, value, ',');)
            norm += std::stod(value) * std::stod(value);
        EXPECT_NEAR(norm, 1.0, 1e-5) << (*it)[0].str();
        out += text.substr(last, static_cast<std::size_t>(it->position()) - last) + R"("embedding":[1])";
        last = static_cast<std::size_t>(it->position() + it->length());
    }
    return out + text.substr(last);
}

// A call with two voices and the user in the room, whose microphone also hears the call from the
// loudspeakers 120 ms late and a little quieter.
struct Meeting {
    // system holds only the call. mic holds the call again, lag seconds later at 0.6 of its level,
    // plus the user at full level.
    std::vector<float> system, mic;
    static constexpr double lag = 0.12;

    Meeting(double seconds, const std::vector<SpokenWord>& call, const std::vector<SpokenWord>& user)
        : system(test::silence(seconds)), mic(test::silence(seconds)) {
        test::speak(system, call);
        auto echoed = call;
        // The echo's words start 0.12 s later, which the meeting document reports as echoLagMs
        // 120.
        for (auto& word : echoed) word.start += lag;
        test::speak(mic, echoed, 0.6);
        test::speak(mic, user);
    }
};

TEST_F(PipelineCommands, MeetingCleansTheEchoLabelsBothSidesAndMergesByTime) {
    const Meeting meeting(14,
                          {{"agenda", 0.5, 0.6},
                           {"budget", 1.2, 0.6},
                           {"review", 1.9, 0.6},
                           {"numbers", 5.0, 0.6},
                           {"project", 5.7, 0.6},
                           {"numbers", 6.4, 0.6},
                           {"project", 7.1, 0.6},
                           {"agenda", 9.5, 0.6},
                           {"review", 10.2, 0.6}},
                          {{"hello", 3.0, 0.6},
                           {"there", 3.7, 0.6},
                           {"ready", 8.0, 0.6},
                           {"hello", 8.7, 0.6},
                           {"there", 11.5, 0.6}});
    const std::string mic = wav("mic.wav", meeting.mic).string(),
                      system = wav("system.wav", meeting.system).string();
    const auto result = run({"meeting", "--mic", mic, "--system", system}, modelsWithEverything());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.find("[Profiling]"), std::string::npos) << result.err;
    // The reduction must be above 20 dB; the figure is then replaced by 20 so the rest of the
    // document can be compared exactly.
    static const std::regex reduction(R"("echoReductionDb":([0-9.]+),)");
    std::smatch db;
    ASSERT_TRUE(std::regex_search(result.out, db, reduction)) << result.out;
    EXPECT_GT(std::stod(db[1].str()), 20.0);
    // Segments from both sources are merged by start time. Call speakers are labelled S1 and S2,
    // the microphone is always "me", and each speaker's voice appears in the "voices" list.
    EXPECT_EQ(
        withoutEmbeddings(steady(std::regex_replace(result.out, reduction, R"("echoReductionDb":20,)"))),
        R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":14000,"processingMs":0,"rtf":0,"segments":[)"
        R"({"source":"system","speaker":"S1","startMs":560,"endMs":2000,"text":"agenda budget review","confidence":0.75},)"
        R"({"source":"microphone","speaker":"me","startMs":3040,"endMs":3840,"text":"hello there","confidence":0.75},)"
        R"({"source":"system","speaker":"S2","startMs":5040,"endMs":7200,"text":"numbers project numbers project","confidence":0.75},)"
        R"({"source":"microphone","speaker":"me","startMs":8000,"endMs":8800,"text":"ready hello","confidence":0.75},)"
        R"({"source":"system","speaker":"S1","startMs":9520,"endMs":10320,"text":"agenda review","confidence":0.75},)"
        R"({"source":"microphone","speaker":"me","startMs":11520,"endMs":11600,"text":"there","confidence":0.75}],)"
        R"("echoLagMs":120,"echoReductionDb":20,"voiceModelId":"pyannote-segmentation+wespeaker-v2","voices":[)"
        R"({"speaker":"S1","embedding":[1],"speechMs":3600},{"speaker":"S2","embedding":[1],"speechMs":2800},)"
        R"({"speaker":"me","embedding":[1],"speechMs":2800}]})"
        "\n");
    // The temporary cleaned microphone is gone, and nothing else was left behind.
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));

    // Asked for, the cleaned microphone is kept: the user's words without the call's.
    const auto kept = run({"meeting", "--mic", mic, "--system", system, "--clean-out", "clean.wav"},
                          modelsWithEverything());
    // cleanMicPath is printed absolute even though it was typed relative, because runs start in
    // temp.
    EXPECT_NE(kept.out.find(R"("cleanMicPath":")" + (temp / "clean.wav").string() + "\""), std::string::npos)
        << kept.out;
    const auto cleaned =
        run({"transcribe", "--input", (temp / "clean.wav").string()}, modelsWithEverything());
    // Transcribing the kept file gives only the user's five words and none of the call's.
    EXPECT_NE(cleaned.out.find(R"("text":"hello there ready hello there"})"), std::string::npos)
        << cleaned.out;
}

// The cleaned microphone and the result document meet the file system as encode's output does: a full
// disk is an unwritable output, and a name as long as a folder takes is written.
TEST_F(PipelineCommands, MeetingAndTranscribeOutputsMeetFullDisksAndLongNames) {
    const Meeting meeting(6, {{"agenda", 0.5, 0.6}, {"budget", 1.2, 0.6}}, {{"hello", 3.0, 0.6}});
    const std::string mic = wav("mic.wav", meeting.mic).string(),
                      system = wav("system.wav", meeting.system).string();
    fs::create_directory(temp / "full");
    // fullFolder makes the target folder full. A run where that cannot be set up reports
    // fullDiskUnavailable, and the test is skipped.
    const auto full = run({"meeting", "--mic", mic, "--system", system, "--clean-out", "full/c.wav"},
                          modelsWithEverything(),
                          [&](test::EngineOptions& options) { options.fullFolder = temp / "full"; });
    if (full.exitCode == test::fullDiskUnavailable) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(full.exitCode, 8) << full.err;
    // The message names the path as it was typed.
    EXPECT_EQ(full.err,
              errorLine("output_unwritable", "Could not write full/c.wav: No space left on device"));

    const std::string longest(250, 'n');  // with ".wav" or ".json", 254 and 255 bytes
    // Both names are at or just under the 255-byte limit that common Linux file systems put on a
    // single name, and both writes must still succeed.
    const auto cleaned = run({"meeting", "--mic", mic, "--system", system, "--clean-out", longest + ".wav"},
                             modelsWithEverything());
    EXPECT_EQ(cleaned.exitCode, 0) << cleaned.err;
    EXPECT_TRUE(fs::is_regular_file(temp / (longest + ".wav")));
    const auto written =
        run({"transcribe", "--input", mic, "--output", longest + ".json"}, modelsWithEverything());
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_TRUE(fs::is_regular_file(temp / (longest + ".json")));
}

// Too short for the echo to be measured: nothing is cleaned, and the call's words heard again on the
// microphone are dropped from its transcript.
TEST_F(PipelineCommands, MeetingDropsTheCallsWordsFromAnUncleanedMicrophone) {
    // 4.5 s long, with call words at 0.3 and 1.0 s and user words at 2.5 and 3.2 s.
    const Meeting meeting(4.5, {{"agenda", 0.3, 0.6}, {"budget", 1.0, 0.6}},
                          {{"hello", 2.5, 0.6}, {"there", 3.2, 0.6}});
    const std::string mic = wav("mic.wav", meeting.mic).string(),
                      system = wav("system.wav", meeting.system).string();
    // Transcribed on its own, the microphone also gives the echoed call words.
    const auto echoed = run({"transcribe", "--input", mic}, modelsWithEverything());
    EXPECT_NE(echoed.out.find(R"("text":"agenda budget hello there"})"), std::string::npos) << echoed.out;

    // In the meeting, the microphone segment keeps only the user's words. The document has no
    // echoLagMs field and reports echoReductionDb 0.
    const auto result = run({"meeting", "--mic", mic, "--system", system}, modelsWithEverything());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // No lag, no cleaned file, and the tiny models give a clip this short no voices.
    EXPECT_EQ(
        steady(result.out),
        R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":4500,"processingMs":0,"rtf":0,"segments":[)"
        R"({"source":"system","speaker":"S1","startMs":320,"endMs":1120,"text":"agenda budget","confidence":0.75},)"
        R"({"source":"microphone","speaker":"me","startMs":2560,"endMs":3280,"text":"hello there","confidence":0.75}],)"
        R"("echoReductionDb":0,"voiceModelId":"pyannote-segmentation+wespeaker-v2","voices":[]})"
        "\n");
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));
}

// Files a user or another program may hand over by mistake: each gives its document or one error line,
// and none blocks the command (a FIFO with no writer would, if opened).
TEST_F(PipelineCommands, HostileInputsGiveADocumentOrOneError) {
    const std::string emptyWav = wav("empty.wav", {}).string();
    const std::string stereo48k = (temp / "stereo48k.wav").string();
    {
        std::vector<float> interleaved;
        // Each 16 kHz sample is written six times, three times for 48 kHz and twice for two
        // channels, so the file still holds the same 6 s lecture.
        for (const float v : lecture()) interleaved.insert(interleaved.end(), {v, v, v, v, v, v});
        test::writeWavFile(stereo48k, 48000, 2, interleaved);
    }
    // A header that claims 4 GB of samples in a file of 6 s.
    const std::string liar = (temp / "liar.wav").string();
    {
        test::writeWavFile(liar, 16000, 1, lecture());
        std::string bytes = test::readFile(liar);
        const std::size_t data = bytes.find("data");
        // Offset 4 holds the RIFF size, and the four bytes after "data" hold the data size. Both
        // are set to their largest 32-bit value while the real samples still last 6 s.
        for (const std::size_t at : {std::size_t{4}, data + 4}) bytes.replace(at, 4, "\xff\xff\xff\xff");
        test::writeFile(liar, bytes);
    }
    const fs::path fifo = temp / "fifo.wav";
    // The FIFO never gets a writer, so opening it would block the engine.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string lectureText =
        R"("segments":[{"startMs":560,"endMs":1280,"text":"hello there","confidence":0.75},)"
        R"({"startMs":3040,"endMs":3840,"text":"agenda budget","confidence":0.75}],)"
        R"("text":"hello there agenda budget"})";
    // Each case gives the exact stdout and the text that stderr must end with. The lying header
    // still decodes to the 6000 ms actually present.
    const struct {
        std::vector<std::string> words;
        int exitCode;
        std::string out, err;
    } cases[] = {
        {{"transcribe", "--input", emptyWav},
         0,
         R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":0,"processingMs":0,"rtf":0,"language":"auto","segments":[],"text":""})"
         "\n",
         ""},
        {{"diarize", "--input", emptyWav},
         0,
         R"({"modelId":"pyannote-segmentation+wespeaker-v2","durationMs":0,"processingMs":0,"segments":[]})"
         "\n",
         ""},
        {{"voice", "--input", emptyWav}, 1, "", errorLine("no_speech", "No voice in the recording.")},
        {{"transcribe", "--input", stereo48k},
         0,
         R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":6000,"processingMs":0,"rtf":0,"language":"auto",)" +
             lectureText + "\n",
         ""},
        {{"transcribe", "--input", liar},
         0,
         R"({"modelId":"parakeet-tdt-0.6b-v3","durationMs":6000,"processingMs":0,"rtf":0,"language":"auto",)" +
             lectureText + "\n",
         ""},
        {{"meeting", "--mic", emptyWav, "--system", fifo.string()},
         3,
         "",
         errorLine("input_unreadable", "Cannot decode fifo.wav: Not a regular file")},
    };
    for (const auto& c : cases) {
        // The last word is the input path, which tells the cases apart.
        SCOPED_TRACE(c.words.back());
        const auto result = run(c.words, modelsWithEverything());
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(steady(result.out), c.out);
        // ends_with lets log lines come before the error line.
        EXPECT_TRUE(result.err.ends_with(c.err)) << result.err;
    }
}

// The recogniser failing after the echo was cleaned: the command fails, and the temporary cleaned
// microphone is gone all the same.
TEST_F(PipelineCommands, MeetingRemovesItsCleanedMicrophoneWhenTranscriptionFails) {
    // Short inputs (a warm-up) still pass; a real track does not.
    const fs::path models = modelsWithEncoder("Broken", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    assert inputs["mel"].size(2) <= 100, "encoder broke"
    return {"encoder": torch.zeros([1, 1024, 1]), "encoder_length": (inputs["mel_length"] + 7) // 8}
)");

    const Meeting meeting(
        14, {{"agenda", 0.5, 0.6}, {"budget", 1.2, 0.6}, {"numbers", 5.0, 0.6}, {"project", 5.7, 0.6}},
        {{"hello", 3.0, 0.6}, {"there", 3.7, 0.6}});
    const std::string mic = wav("mic.wav", meeting.mic).string(),
                      system = wav("system.wav", meeting.system).string();
    const auto result = run({"meeting", "--mic", mic, "--system", system}, models);
    // The encoder's assert fails on a real track, so the command fails with exit status 5 and a
    // "Transcription failed" message.
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(R"({"error":{"code":"processing_failed","message":"Transcription failed: )"),
              std::string::npos)
        << result.err;
    // The cleaned microphone, made before transcription began, is removed despite the failure.
    EXPECT_TRUE(fs::is_empty(temp / "tmp"));
}

// Whether the program maps a file inside `folder`: a long track decoded for the recogniser, which reads
// it while it transcribes.
bool mapsFileIn(pid_t pid, const fs::path& folder) {
    // /proc/<pid>/maps lists the process's file-backed mappings. If the file cannot be opened, for
    // example because the process is gone, the loop reads nothing and the function returns false.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The leading space and trailing slash match only paths directly inside folder, so "tmp1"
    // cannot match a file in "tmp10".
    const std::string prefix = " " + folder.string() + "/";
    for (std::string line; std::getline(maps, line);) {
        if (line.find(prefix) != std::string::npos) return true;
    }
    return false;
}

// Long tracks are decoded into temporary files that the recogniser reads while it transcribes, and a
// meeting's cleaned microphone waits beside them. A signal that ends the run, however it comes (Ctrl-C,
// a closed terminal, a process manager, a timer), leaves none of them behind.
TEST_F(PipelineCommands, ASignalDuringTranscriptionLeavesNothingInTheTemporaryFolder) {
    // Short inputs (a warm-up) pass at once; a real track keeps the encoder busy until the signal.
    const fs::path models = modelsWithEncoder("Slow", R"(
def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
    x = torch.zeros([1])
    if inputs["mel"].size(2) > 100:
        for i in range(2000000000):
            x = x + 1.0
    return {"encoder": torch.zeros([1, 1024, 1]) + x[0] * 0.0, "encoder_length": (inputs["mel_length"] + 7) // 8}
)");
    // Longer than the 30 s the recogniser decodes in memory.
    const Meeting meeting(
        40, {{"agenda", 0.5, 0.6}, {"budget", 1.2, 0.6}, {"numbers", 5.0, 0.6}, {"project", 5.7, 0.6}},
        {{"hello", 3.0, 0.6}, {"there", 3.7, 0.6}});
    const std::string mic = wav("mic.wav", meeting.mic).string(),
                      system = wav("system.wav", meeting.system).string();
    // SIGQUIT would dump the engine's core beside the test.
    const rlimit noCore{0, 0};
    // The core size limit of 0 is inherited by child processes, so SIGQUIT leaves no core file
    // behind.
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);
    struct Case {
        std::vector<std::string> words;
        int signal;
    };
    const std::vector<std::string> meetingWords{"meeting", "--mic", mic, "--system", system};
    // The signals cover the usual ways a run is ended; SIGTERM is also sent to a run that has
    // --output.
    const Case cases[] = {
        {{"transcribe", "--input", system}, SIGINT},
        {{"transcribe", "--input", system, "--output", "t.json"}, SIGTERM},
        {{"transcribe", "--input", system}, SIGHUP},
        {{"transcribe", "--input", system}, SIGQUIT},
        {{"transcribe", "--input", system}, SIGALRM},
        {{"transcribe", "--input", system}, SIGUSR2},
        {meetingWords, SIGTERM},
        {meetingWords, SIGINT},
        {meetingWords, SIGVTALRM},
    };
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.words[0] + " with signal " + std::to_string(c.signal));
        // Each case gets its own tmp folder, so files left by one case cannot be taken for
        // another's.
        const fs::path tmp = temp / ("tmp" + std::to_string(n));
        fs::create_directories(tmp);
        test::EngineOptions options;
        options.cwd = temp.path();
        // Options are set here rather than through run() because the engine must keep running
        // while the test signals it.
        options.env = {{"REGISTRY_URL", hub.baseURL()},
                       {"HF_TOKEN", std::nullopt},
                       {"QUILLET_MODELS_DIR", std::nullopt},
                       {"TMPDIR", tmp.string()}};
        auto words = c.words;
        words.insert(words.end(), {"--models-dir", models.string()});
        test::EngineProcess engine(words, options);
        // Only a guard against a run that never gets there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Polls every 5 ms until the decoded track shows up among the engine's mappings, the
        // engine ends, or 120 s pass.
        while (!mapsFileIn(engine.pid(), tmp) && engine.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(mapsFileIn(engine.pid(), tmp)) << "the decoded track never appeared";
        // In a meeting run the folder must then hold exactly one entry, named quillet-clean-….wav.
        if (c.words[0] == "meeting") {
            const auto names = [&] {
                std::vector<std::string> found;
                for (const auto& entry : fs::directory_iterator(tmp))
                    found.push_back(entry.path().filename());
                return found;
            }();
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(names[0].starts_with("quillet-clean-") && names[0].ends_with(".wav")) << names[0];
        }
        // After a short pause the engine must still be busy in the slow encoder, so the signal
        // arrives during transcription.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(engine.running()) << "the run ended before the signal";
        ASSERT_EQ(::kill(engine.pid(), c.signal), 0);
        const auto run = engine.wait(std::chrono::seconds(60));  // only a guard against a hang
        // The engine must end from the same signal it was sent, not with an exit status.
        EXPECT_EQ(run.signal, c.signal) << run.err;
        // Nothing is left in tmp, and the interrupted run with --output wrote no t.json.
        EXPECT_TRUE(fs::is_empty(tmp));
        EXPECT_FALSE(fs::exists(temp / "t.json"));
    }
}

}  // namespace
}  // namespace quillet
