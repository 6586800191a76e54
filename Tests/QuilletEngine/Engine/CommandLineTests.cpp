// The program as the desktop application sees it: argument words in, JSON lines, the error object and
// the exit status out.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>

#include "EngineProcess.hpp"
#include "QuilletEngine/Engine.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

using test::runEngine;

// Builds the exact failure text expected on standard error, {"error":{"code":…,"message":…}}
// followed by one newline; JsonWriter escapes the message, so the multi-line usage text compares
// as a single JSON line.
std::string commandErrorLine(std::string_view code, std::string_view message) {
    JsonWriter json;
    json.beginObject().key("error").beginObject().field("code", code).field("message", message);
    json.endObject().endObject();
    return json.take() + "\n";
}

// Returns the host's machine name from uname, which ends the version line; host is zero-filled
// first, so a failing uname yields an empty string.
std::string machine() {
    utsname host{};
    uname(&host);
    return host.machine;
}

TEST(CommandLine, VersionWinsOverEverythingElse) {
    const std::string expected = R"({"name":"quillet-engine","version":"0.1.0","vocalith":"0.17.7","arch":")" +
                                 machine() + "\"}\n";
    // --version anywhere among the words wins, even after --help, a command, an unknown command or
    // a bad option value: status 0, the exact version line on stdout and nothing on stderr.
    for (const std::vector<std::string>& words : {
             std::vector<std::string>{"--version"},
             {"--help", "--version"},
             {"transcribe", "--version"},
             {"--version", "Bogus", "--max-speakers=zero"},
         }) {
        const auto run = runEngine(words);
        EXPECT_EQ(run.exitCode, 0) << words[0];
        EXPECT_EQ(run.out, expected) << words[0];
        EXPECT_EQ(run.err, "") << words[0];
    }
}

TEST(CommandLine, HelpAndEmptyCommandLineFailWithTheUsageText) {
    const std::string expected = commandErrorLine("usage", usage());
    // Each list ends as a usage failure with status 2 and the whole usage text as the message:
    // --help is no success, and global options without a command count as no command.
    for (const std::vector<std::string>& words : {
             std::vector<std::string>{},
             {"--help"},
             {"mix", "--help"},
             {"--version=1"},  // with "=" it is an option, not the flag
             {"--allow-download", "--models-dir", "/nowhere"},
         }) {
        const auto run = runEngine(words);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, expected);
    }
    // Pins both ends of the usage text: it starts with name, version and the --version form, and
    // ends with the --allow-download line and no trailing newline.
    EXPECT_TRUE(usage().starts_with("quillet-engine 0.1.0\nUsage:\n  quillet-engine --version\n"));
    EXPECT_TRUE(usage().ends_with("--allow-download (fetch missing models on demand)"));
}

TEST(CommandLine, FailuresReportCodeMessageAndExitStatus) {
    const std::string modelsUsage = "models status | models download [--asr] [--diarization] [--speaker-turns]";
    struct Case {
        std::vector<std::string> words;
        std::string code;
        std::string message;
        int exitCode;
    };
    // Commands and models subcommands match case-sensitively, "--version=1" leaves the next word
    // read as the command, models mistakes give only the models usage line, "--name=" with nothing
    // after counts as missing, and an absent file is input_unreadable with status 3, named as
    // given, so "missing.wav" stays relative.
    const std::vector<Case> cases = {
        {{"Transcribe"}, "usage", "Unknown command 'Transcribe'.\n" + usage(), 2},
        {{"--version=1", "frobnicate"}, "usage", "Unknown command 'frobnicate'.\n" + usage(), 2},
        {{"models"}, "usage", modelsUsage, 2},
        {{"models", "list"}, "usage", modelsUsage, 2},
        {{"models", "Status"}, "usage", modelsUsage, 2},
        {{"mix", "--mic"}, "usage", "--mic needs a value", 2},
        {{"encode", "--out", "x.m4a", "--input="}, "usage", "Missing --input", 2},
        {{"encode", "--input", "/no/such.wav", "--out", "x.m4a"}, "input_unreadable", "No such file: /no/such.wav", 3},
        {{"mix", "--mic", "missing.wav"}, "input_unreadable", "No such file: missing.wav", 3},
        {{"live", "--input="}, "usage", "Missing --input", 2},
        {{"record"}, "usage", "Missing --out-dir", 2},
        {{"record", "--out-dir="}, "usage", "Missing --out-dir", 2},
        {{"live", "--input", "/no/such.wav"}, "input_unreadable", "No such file: /no/such.wav", 3},
    };
    for (const auto& c : cases) {
        const auto run = runEngine(c.words);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.words[0];
        EXPECT_EQ(run.out, "") << c.words[0];
        EXPECT_EQ(run.err, commandErrorLine(c.code, c.message)) << c.words[0];
    }
}

TEST(CommandLine, LiveWithoutTheModelFailsAtOnce) {
    test::TempDir dir;
    // 1600 samples at 16000 Hz, mono: a 0.1 s file, so only the model folder, which was never
    // created, can stop the run.
    test::writeWavFile(dir / "a.wav", 16000, 1, std::vector<float>(1600, 0.1f));
    const auto began = std::chrono::steady_clock::now();
    const auto run = runEngine({"live", "--input", (dir / "a.wav").string(), "--models-dir", (dir / "models").string()});
    // Well under the two-minute deadline that a failed load would otherwise wait out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(run.out, R"({"event":"live-unavailable","message":"Parakeet model not downloaded. Run `quillet-engine )"
                       R"(models download --asr`."})" "\n");
    EXPECT_EQ(run.err, commandErrorLine("models_missing", "The live model did not load"));
}

TEST(CommandLine, EmptyModelsFolderIsAUsageMistakeEvenBesideVersion) {
    // An empty --models-dir, in the "=" form or as a separate empty word, is reported ahead of
    // --version, unlike the bad option value in the version test.
    for (const std::vector<std::string>& words : {
             std::vector<std::string>{"--models-dir=", "models", "status"},
             {"--version", "--models-dir="},
             {"models", "status", "--models-dir", ""},
         }) {
        const auto run = runEngine(words);
        EXPECT_EQ(run.exitCode, 2) << words[0];
        EXPECT_EQ(run.out, "") << words[0];
        EXPECT_EQ(run.err, commandErrorLine("usage", "Missing --models-dir")) << words[0];
    }
}

TEST(CommandLine, RelativePathsInAVanishedWorkingFolderAreNoInternalError) {
    // With the working folder gone no relative path can be made absolute.
    test::TempDir dir;
    auto options = test::inFolder(dir / "gone");
    options.removedCwd = true;
    std::filesystem::create_directory(dir / "gone");
    const auto status = runEngine({"models", "status", "--models-dir", "models"}, options);
    EXPECT_EQ(status.exitCode, 0) << status.err;
    // The relative --models-dir comes back unresolved as "models" in cacheDir, and the command
    // still ends with status 0.
    EXPECT_TRUE(status.out.starts_with(R"({"cacheDir":"models","models":{)")) << status.out;
}

TEST(CommandLine, ClosedJsonReaderChangesNoExitStatus) {
    test::EngineOptions options;
    options.closedStdout = true;
    // With stdout closed the version line cannot be delivered, yet the status stays 0; the usage
    // failure keeps 2 and its error object still reaches stderr.
    EXPECT_EQ(runEngine({"--version"}, options).exitCode, 0);
    const auto failed = runEngine({"mix", "--mic"}, options);
    EXPECT_EQ(failed.exitCode, 2);
    EXPECT_EQ(failed.err, commandErrorLine("usage", "--mic needs a value"));
}

TEST(CommandLine, ClosedStandardErrorStillEndsWithTheErrorsStatus) {
    // The error object cannot be written at all; the status must survive.
    test::EngineOptions options;
    options.closedStderr = true;
    const auto run = runEngine({"models", "nope"}, options);
    EXPECT_EQ(run.exitCode, 2);
}

}  // namespace
}  // namespace quillet
