// `echo` end to end: a synthetic call written as WAV files, the engine run as a child process, the
// result line read and the cleaned WAV decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "EngineProcess.hpp"
#include "QuilletEngine/Audio.hpp"
#include "QuilletEngine/Echo.hpp"
#include "QuilletEngine/EchoScene.hpp"
#include "QuilletEngine/Support/EchoInMemory.hpp"
#include "QuilletEngine/TrackWriter.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::runEngine;
using test::TempDir;

// Float samples, so the engine decodes exactly what the test holds.
void writeWav(const fs::path& path, int rate, const std::vector<float>& samples) {
    test::writeWavFile(path, rate, 1, samples, true);
}

// The parsed result line: lagMs stays empty when the line has no lagMs key, and processingMs stays
// -1 until a match sets it.
struct EchoLine {
    std::optional<double> lagMs;
    double reductionDb = 0;
    long long processingMs = -1;
};

// Parses the one result line, checking its keys and their order, and the path it names.
std::optional<EchoLine> parseLine(const std::string& out, const fs::path& expectedPath) {
    // Anchored to the whole output, so a second line, an extra key or reordered keys fail the
    // match. lagMs is the only optional key, and processingMs must be a non-negative integer; for
    // example {"path":"/t/o.wav","reductionDb":0,"processingMs":3} plus a newline matches with
    // m[2] unmatched.
    static const std::regex shape(
        R"re(^\{"path":"([^"]*)",(?:"lagMs":(-?[0-9.]+),)?"reductionDb":(-?[0-9.]+),"processingMs":([0-9]+)\}\n$)re");
    std::smatch m;
    if (!std::regex_match(out, m, shape)) return std::nullopt;
    // The engine runs in the temp folder with a relative --out, so the line must carry the path
    // joined to that folder, compared as text.
    if (m[1].str() != expectedPath.string()) return std::nullopt;
    EchoLine line;
    if (m[2].matched) line.lagMs = std::stod(m[2].str());
    line.reductionDb = std::stod(m[3].str());
    line.processingMs = std::stoll(m[4].str());
    // At most one decimal.
    const std::string db = m[3].str();
    // Counts the characters after the point: "23.4" has size 4 and its point at 2, so 2 and
    // accepted; "23.45" gives 3 and is rejected. A value with no point, such as "0", passes.
    if (db.find('.') != std::string::npos && db.size() - db.find('.') > 2) return std::nullopt;
    return line;
}

// What the 16-bit WAV writer keeps of a sample, as the decoder hands it back.
float asPcm16(float x) { return static_cast<float>(TrackWriter::pcm16(x)) / 32768.0f; }

// Compares only the common prefix, so callers check sizes first; with an empty vector the result
// is 0.
double maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
    return worst;
}

// The reference at twice the rate, so the engine has to bring it back to 16 kHz.
std::vector<float> upsampled(const std::vector<float>& x) {
    // Even outputs copy the input, and odd outputs are the midpoint to the next sample, with the
    // last one repeating x[n-1]; {0,1} becomes {0,0.5,1,1}.
    std::vector<float> y(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[2 * i] = x[i];
        y[2 * i + 1] = i + 1 < x.size() ? 0.5f * (x[i] + x[i + 1]) : x[i];
    }
    return y;
}

// The engine must find the 120 ms lag the scene was built with and reproduce in-process cleaning
// after 16-bit rounding.
TEST(EchoCommand, CleansTheCallsEchoOutOfTheMicrophone) {
    TempDir dir;
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 1);
    writeWav(dir / "mic.wav", 16000, scene.mic);
    writeWav(dir / "system.wav", 16000, scene.far);

    // The relative names resolve against the working folder that inFolder sets.
    const auto run = runEngine({"echo", "--mic", "mic.wav", "--system", "system.wav", "--out", "clean.wav"},
                               test::inFolder(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto line = parseLine(run.out, dir / "clean.wav");
    ASSERT_TRUE(line) << run.out;
    ASSERT_TRUE(line->lagMs);
    EXPECT_NEAR(*line->lagMs, 120.0, 1.0);
    EXPECT_GT(line->reductionDb, 20.0);
    EXPECT_GE(line->processingMs, 0);

    const auto cleaned = Audio::monoSamples(dir / "clean.wav");
    ASSERT_EQ(cleaned.size(), scene.mic.size());
    EXPECT_GT(test::erleDb(scene, cleaned), 20.0);
    EXPECT_NEAR(test::nearLevelDb(scene, cleaned), 0.0, 1.5);
    // Exactly the canceller's output with the call audio as reference, at 16 bits.
    const test::EchoCleaned expected = test::cleanInMemory(scene.mic, scene.far);
    std::vector<float> quantised(expected.samples.size());
    std::transform(expected.samples.begin(), expected.samples.end(), quantised.begin(), asPcm16);
    EXPECT_LT(maxDifference(cleaned, quantised), 1e-4);
    // Exact equality: the process and cleanInMemory must compute the same numbers, not merely
    // close ones.
    EXPECT_EQ(*line->lagMs, *expected.result.lagMs);
    EXPECT_EQ(line->reductionDb, expected.result.reductionDb);
    // Three entries are the two inputs and clean.wav; a leftover temporary file would raise the
    // count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3) << "no temporary file left";
}

TEST(EchoCommand, TracksOfOtherRatesAndLengthsMeetOnOneTimeline) {
    // The call audio at 32 kHz and 3 s longer than the microphone; the microphone sets the length.
    TempDir dir;
    const test::EchoScene scene = test::makeScene(20.0, 200.0, 4);
    std::vector<float> far = scene.far;
    // Three seconds at 16 kHz is 48000 samples, filled with a constant 0.01 rather than zero;
    // after upsampling the file holds twice as many.
    far.resize(far.size() + 3 * 16000, 0.01f);
    writeWav(dir / "mic.wav", 16000, scene.mic);
    writeWav(dir / "system.wav", 32000, upsampled(far));

    auto run = runEngine({"echo", "--mic", "mic.wav", "--system", "system.wav", "--out", "clean.wav"},
                         test::inFolder(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto line = parseLine(run.out, dir / "clean.wav");
    ASSERT_TRUE(line && line->lagMs) << run.out;
    // The 32 kHz path gets twice the 1 ms tolerance of the 16 kHz test.
    EXPECT_NEAR(*line->lagMs, 200.0, 2.0);
    EXPECT_GT(line->reductionDb, 15.0);
    // The output takes the microphone's length, so the 3 s tail of call audio does not lengthen
    // it.
    EXPECT_EQ(Audio::monoSamples(dir / "clean.wav").size(), scene.mic.size());

    // A microphone longer than the call: its end has no reference and passes through.
    std::vector<float> mic = scene.mic;
    // Five seconds of noise, 80000 samples at 16 kHz, appended after the scene's microphone.
    const auto extra = test::whiteNoise(5 * 16000, 99, 0.05);
    mic.insert(mic.end(), extra.begin(), extra.end());
    writeWav(dir / "long.wav", 16000, mic);
    // The shorter mic.wav now serves as the call audio, so the last 80000 microphone samples have
    // no reference.
    run = runEngine({"echo", "--mic", "long.wav", "--system", "mic.wav", "--out", "clean.wav"},
                    test::inFolder(dir.path()));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    line = parseLine(run.out, dir / "clean.wav");
    ASSERT_TRUE(line) << run.out;
    EXPECT_EQ(Audio::monoSamples(dir / "clean.wav").size(), mic.size());
}

TEST(EchoCommand, WithoutAMeasurableLagTheMicrophonePassesThrough) {
    TempDir dir;
    const test::EchoScene scene = test::makeScene(20.0, 120.0, 5);
    // 79999 samples is one short of five seconds at 16 kHz (80000).
    const std::vector<float> shortCall(scene.far.begin(), scene.far.begin() + 79'999);
    // One sample below 2048.
    const std::vector<float> shortMic(scene.mic.begin(), scene.mic.begin() + 2047);
    const std::vector<float> silence(scene.mic.size(), 0.0f);
    struct Case {
        std::string name;
        std::vector<float> mic;
        std::vector<float> system;
    };
    const std::vector<Case> cases = {
        {"call under five seconds", scene.mic, shortCall},
        {"microphone under 2048 samples", shortMic, scene.far},
        {"silent call", scene.mic, silence},
        {"silent microphone", silence, scene.far},
        {"empty microphone", {}, scene.far},
        {"empty call", scene.mic, {}},
        {"both empty", {}, {}},
    };
    // Every case overwrites the same two inputs and out.wav, so the folder does not grow from case
    // to case.
    for (const auto& c : cases) {
        writeWav(dir / "mic.wav", 16000, c.mic);
        writeWav(dir / "system.wav", 16000, c.system);
        const auto run = runEngine({"echo", "--mic", "mic.wav", "--system", "system.wav", "--out", "out.wav"},
                                   test::inFolder(dir.path()));
        ASSERT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
        const auto line = parseLine(run.out, dir / "out.wav");
        ASSERT_TRUE(line) << c.name << ": " << run.out;
        EXPECT_FALSE(line->lagMs) << c.name;
        EXPECT_EQ(line->reductionDb, 0.0) << c.name;
        const auto out = Audio::monoSamples(dir / "out.wav");
        ASSERT_EQ(out.size(), c.mic.size()) << c.name;
        std::vector<float> expected(c.mic.size());
        // Pass-through means the microphone as it comes back from a 16-bit file, not the float
        // input itself.
        std::transform(c.mic.begin(), c.mic.end(), expected.begin(), asPcm16);
        EXPECT_LT(maxDifference(out, expected), 1e-4) << c.name;
    }
}

TEST(EchoCommand, FailuresComeInOptionOrderAndLeaveTheFolderAsItWas) {
    TempDir dir;
    const std::vector<float> tone = test::whiteNoise(16000, 7, 0.1);
    writeWav(dir / "ok.wav", 16000, tone);
    test::writeFile(dir / "text.wav", "not audio at all");
    test::writeFile(dir / "plain", "a file where a folder should be");
    fs::create_directory(dir / "folder");
    struct Case {
        std::vector<std::string> words;
        std::string code;
        int exitCode;
        std::string message;  // the whole message, or its start when it ends with "..."
    };
    const std::vector<Case> cases = {
        {{"echo"}, "usage", 2, "Missing --mic"},
        {{"echo", "--mic", "", "--system", "ok.wav", "--out", "x.wav"}, "usage", 2, "Missing --mic"},
        {{"echo", "--mic=", "--system", "ok.wav", "--out", "x.wav"}, "usage", 2, "Missing --mic"},
        {{"echo", "--mic", "nope.wav"}, "input_unreadable", 3, "No such file: nope.wav"},
        {{"echo", "--mic", "text.wav", "--system", "nope.wav"}, "input_unreadable", 3, "Cannot decode text.wav: ..."},
        {{"echo", "--mic", "ok.wav", "--out", "x.wav"}, "usage", 2, "Missing --system"},
        {{"echo", "--mic", "ok.wav", "--system", "text.wav"}, "input_unreadable", 3, "Cannot decode text.wav: ..."},
        {{"echo", "--mic", "ok.wav", "--system", "folder"}, "input_unreadable", 3, "Cannot decode folder: ..."},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav"}, "usage", 2, "Missing --out"},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", ""}, "usage", 2, "Missing --out"},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "plain/x.wav"}, "output_unwritable", 8,
         "Could not write plain/x.wav: Not a directory"},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "missing/x.wav"}, "output_unwritable", 8,
         "Could not write missing/x.wav: No such file or directory"},
        {{"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "folder"}, "output_unwritable", 8,
         "Could not write folder: ..."},
    };
    // Each path under the folder, with a regular file's content appended, sorted so that order of
    // traversal does not matter; any added, removed or changed entry changes the list.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            names.push_back(entry.path().string() + (entry.is_regular_file() ? ":" + readFile(entry.path()) : ""));
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    for (const auto& c : cases) {
        const auto run = runEngine(c.words, test::inFolder(dir.path()));
        // The last argument word labels a failing case, such as "x.wav", or "echo" when it is the
        // only word.
        const std::string name = c.words.size() > 1 ? c.words[c.words.size() - 1] : "echo";
        EXPECT_EQ(run.exitCode, c.exitCode) << name;
        EXPECT_EQ(run.out, "") << name;
        const std::string prefix = R"({"error":{"code":")" + c.code + R"(","message":")";
        // Messages ending in "..." carry a system-dependent tail, so only the prefix is compared.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(run.err.starts_with(prefix + c.message.substr(0, c.message.size() - 3))) << run.err;
        } else {
            EXPECT_EQ(run.err, prefix + c.message + "\"}}\n");
        }
    }
    EXPECT_EQ(listing(), before) << "no output, no temporary file, inputs untouched";

    auto options = test::inFolder(dir.path());
    // TMPDIR points at a folder that is never created, so the temporary audio file cannot be made;
    // the run must exit with 5 and leave the listing unchanged.
    options.env["TMPDIR"] = (dir / "gone").string();
    const auto run = runEngine({"echo", "--mic", "ok.wav", "--system", "ok.wav", "--out", "x.wav"}, options);
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, R"({"error":{"code":"processing_failed","message":"Could not make a temporary audio file"}})" "\n");
    EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace quillet
