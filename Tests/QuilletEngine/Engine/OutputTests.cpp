/*
 * Checks the engine's JSON output: JsonWriter's number formatting and string escaping,
 * Output::fail's error line and exit status for each error code, Output::result printing a
 * document or writing it to a file, and Output::line under several threads and a closed pipe.
 * Sample is the one document type used throughout. Its writeJson drives JsonWriter through nested
 * objects and arrays, and encodeJson, Output::result and Output::line all serialise it. The
 * OutputChannel fixture gives each test a fresh temporary folder and a CapturedOutput, whose text
 * the tests compare with the lines they expect to be printed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/JsonWriter.hpp"
#include "QuilletEngine/Output.hpp"
#include "QuilletEngine/Support/CapturedOutput.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

struct Sample {
    std::string path;
    float f = 0;
    double d = 0;
    // Writes path, f and d as fields, then a "list" array holding 1, -2, an empty object and an
    // empty array. Every document in this file therefore ends with "list":[1,-2,{},[]], which
    // exercises empty containers nested inside an array.
    void writeJson(JsonWriter& json) const {
        json.beginObject().field("path", path).field("f", f).field("d", d).key("list").beginArray();
        json.value(1).value(-2).beginObject().endObject().beginArray().endArray().endArray().endObject();
    }
};

// Each case changes only f and d inside the same Sample, so the expected text is a fixed prefix
// and suffix around c.expected. Floats print at float width, large doubles print in exponent form
// (1e21 as 1e+21), and NaN and both infinities print as quoted strings.
TEST(JsonWriter, NumbersAreShortestAtTheirOwnWidthAndNonFiniteAreStrings) {
    struct Case {
        float f;
        double d;
        std::string expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {0.1f, 0.1, R"("f":0.1,"d":0.1)"},  // 0.1f widened to double would print 0.10000000149011612
        {1.0f, 1.0 / 3.0, R"("f":1,"d":0.3333333333333333)"},
        {-0.5f, 1e21, R"("f":-0.5,"d":1e+21)"},
        {std::nanf(""), -std::numeric_limits<double>::infinity(), R"("f":"NaN","d":"-Infinity")"},
        {inf, std::nan(""), R"("f":"Infinity","d":"NaN")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeJson(Sample{"a/b", c.f, c.d}),
                  R"({"path":"a/b",)" + c.expected + R"(,"list":[1,-2,{},[]]})");
    }
}

TEST(JsonWriter, TextIsEscapedOnlyWhereJsonRequiresAndAlwaysValidUtf8) {
    std::string out;
    JsonWriter::appendEscaped(out, "/tmp/x \"q\" \\ \n\t\x01 caf\xC3\xA9 \xF0\x9F\x8E\xA4");
    EXPECT_EQ(out, "\"/tmp/x \\\"q\\\" \\\\ \\n\\t\\u0001 caf\xC3\xA9 \xF0\x9F\x8E\xA4\"");
    // Every byte of a stray, truncated, overlong or surrogate sequence becomes one U+FFFD.
    const std::string bad = "\xEF\xBF\xBD";
    out.clear();
    // The literal is split into pieces so a hex escape cannot swallow the letter after it, as
    // "\x80c" would. Worked count: 0xFF after "a" gives one replacement. After "b", the lone lead
    // byte 0xC3 gives one, the overlong pair gives two and the three-byte surrogate gives three,
    // so six replacements come in a row before "c".
    JsonWriter::appendEscaped(out, "a\xFF" "b\xC3" "\xC0\xAF" "\xED\xA0\x80" "c");
    EXPECT_EQ(out, "\"a" + bad + "b" + bad + bad + bad + bad + bad + bad + "c\"");
}

// Each error code leaves the process with its own status and one error line on standard error.
TEST(OutputDeathTest, FailWritesTheErrorObjectAndExitsWithItsStatus) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // rather than in a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::pair<EngineError, std::string>> cases = {
        {EngineError::internal("boom"), "internal"},
        {EngineError::noSpeech("No voice in the recording."), "no_speech"},
        {EngineError::usage("u"), "usage"},
        {EngineError::inputUnreadable("i"), "input_unreadable"},
        {EngineError::modelsMissing("m"), "models_missing"},
        {EngineError::processingFailed("p"), "processing_failed"},
        {EngineError::downloadFailed("d"), "download_failed"},
        {EngineError::unsupportedLanguage("l"), "unsupported_language"},
        {EngineError::outputUnwritable("o"), "output_unwritable"},
        {EngineError::permissionDenied("p"), "permission_denied"},
        {EngineError::micUnavailable("m"), "mic_unavailable"},
        {EngineError::recordFailed("r"), "record_failed"},
        {EngineError::notTrusted("Accessibility is off for the app that runs this."), "not_trusted"},
    };
    const std::map<std::string, int> exitCodes = {
        {"usage", 2}, {"internal", 1}, {"no_speech", 1}, {"input_unreadable", 3}, {"models_missing", 4},
        {"processing_failed", 5}, {"download_failed", 6}, {"unsupported_language", 7}, {"output_unwritable", 8},
        {"permission_denied", 9}, {"mic_unavailable", 9}, {"record_failed", 9}, {"not_trusted", 10},
    };
    // Both tables must hold all thirteen codes, so a code added to one table without the other
    // fails here before any death test runs.
    ASSERT_EQ(cases.size(), exitCodes.size());
    for (const auto& [error, code] : cases) {
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error.exitCode, exitCodes.at(code)) << code;
        // The expected stderr is a regular expression, so its braces are escaped. Messages go in
        // as they are: not_trusted's period is escaped by hand, while no_speech's unescaped period
        // still matches itself as "any character". All of stderr must be this single line and its
        // newline.
        const std::string line = "^\\{\"error\":\\{\"code\":\"" + code + "\",\"message\":\"" +
                                 (code == "not_trusted" ? std::string("Accessibility is off for the app that runs this\\.")
                                                        : error.message) +
                                 "\"\\}\\}\n$";
        // Output::fail must end the process with the code's own status, for example 2 for usage
        // and 9 for mic_unavailable, a status that three codes share.
        EXPECT_EXIT(Output::fail(error), testing::ExitedWithCode(error.exitCode), line) << code;
    }
}

// Tests call printed() after calling Output and compare the captured text; dir_ gives each test a
// folder of its own.
class OutputChannel : public testing::Test {
protected:
    std::string printed() { return channel_.text(); }

    TempDir dir_;
    test::CapturedOutput channel_;
};

TEST_F(OutputChannel, ResultWithoutPathIsOneLine) {
    Output::result(Sample{"x", 1, 2}, std::nullopt);
    EXPECT_EQ(printed(), R"({"path":"x","f":1,"d":2,"list":[1,-2,{},[]]})" "\n");
}

TEST_F(OutputChannel, ResultGoesToTheFileAndAPointerLineIsPrinted) {
    // Neither "new" nor "deeper" exists yet, so result must create the missing parent folders. The
    // file gets the document with no trailing newline, while stdout gets only the pointer line.
    const fs::path target = dir_ / "new" / "deeper" / "result.json";
    Output::result(Sample{"x", 1, 2}, target.string());
    EXPECT_EQ(readFile(target), R"({"path":"x","f":1,"d":2,"list":[1,-2,{},[]]})");
    EXPECT_EQ(printed(), R"({"ok":true,"output":")" + target.string() + "\"}\n");
    // Only the document is left in the folder: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The group-read bit shows the final file got ordinary permissions rather than those of an
    // owner-only temporary file.
    EXPECT_NE(info.st_mode & S_IRGRP, 0u) << "an ordinary file, not an owner-only temporary";
}

TEST_F(OutputChannel, RelativePathIsPrintedAbsoluteAndReplacesTheOldFileWhole) {
    const fs::path cwd = fs::current_path();
    // The relative name "r.json" resolves against dir_, and the working directory is put back
    // right after the call.
    fs::current_path(dir_.path());
    // The old file is 10000 bytes, far longer than the new document, so an in-place write that did
    // not truncate would leave trailing x characters.
    test::writeFile(dir_ / "r.json", std::string(10000, 'x'));
    struct stat before {};
    ::stat((dir_ / "r.json").c_str(), &before);
    Output::result(Sample{"y", 0, 0}, std::string("r.json"));
    fs::current_path(cwd);
    EXPECT_EQ(readFile(dir_ / "r.json"), R"({"path":"y","f":0,"d":0,"list":[1,-2,{},[]]})");
    struct stat after {};
    ::stat((dir_ / "r.json").c_str(), &after);
    // A different inode means a new file was renamed over the old one.
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed into place, never rewritten in place";
    // The path was typed relative, yet it is printed absolute.
    EXPECT_EQ(printed(), R"({"ok":true,"output":")" + (dir_ / "r.json").string() + "\"}\n");
}

TEST_F(OutputChannel, UnwritableResultFailsWithThePathAsTypedAndPrintsNothing) {
    test::writeFile(dir_ / "plain", "a file where a folder should be");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    try {
        // "plain" is a file, so "plain/sub" cannot be made. The failure carries ENOTDIR's text and
        // the path exactly as it was typed, not made absolute.
        Output::result(Sample{}, std::string("plain/sub/r.json"));
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.code, "output_unwritable");
        EXPECT_EQ(error.exitCode, 8);
        EXPECT_EQ(error.message, "Could not write plain/sub/r.json: Not a directory");
    }
    // A FIFO stays a FIFO.
    ASSERT_EQ(::mkfifo("fifo.json", 0600), 0);
    try {
        Output::result(Sample{}, std::string("fifo.json"));
        ADD_FAILURE() << "no error";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.message, "Could not write fifo.json: Not a regular file");
    }
    EXPECT_TRUE(fs::is_fifo("fifo.json"));
    // A read-only folder: the temporary file cannot even be made.
    fs::create_directory("locked");
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    // This part runs only when the folder really denies writing, since a privileged user may still
    // write there. In that case nothing, not even a temporary file, may be left inside.
    if (::access("locked", W_OK) != 0) {
        EXPECT_THROW(Output::result(Sample{}, std::string("locked/r.json")), EngineError);
        EXPECT_TRUE(fs::is_empty("locked"));
    }
    // Write permission is restored so the temporary folder can be removed.
    fs::permissions("locked", fs::perms::owner_all);
    fs::current_path(cwd);
    // None of the three failures printed a pointer line or anything else.
    EXPECT_EQ(printed(), "");
}

TEST_F(OutputChannel, LinesFromManyThreadsStayWhole) {
    // Four threads each print 2000 lines of one letter, 100, 150, 200 and 250 characters long. If
    // lines ever interleaved, more than four distinct lines would appear, or some count would fall
    // below 2000.
    constexpr int perThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) Output::line(Sample{std::string(100 + t * 50, 'a' + t), 1, 2});
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(printed());
    std::map<std::string, int> counts;
    for (std::string line; std::getline(lines, line);) ++counts[line];
    ASSERT_EQ(counts.size(), 4u);
    for (const auto& [line, count] : counts) EXPECT_EQ(count, perThread);
}

TEST(OutputLine, WritingToAClosedReaderIsIgnored) {
    // With SIGPIPE ignored, writing to a pipe whose read end is closed fails with EPIPE instead of
    // killing the process; the test passes if both line calls return.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int previous = Output::jsonDescriptor();
    Output::setJsonDescriptor(fds[1]);
    Output::line(Sample{});
    Output::line(Sample{});
    // The previous descriptor is put back before the pipe is closed, so later writes go to the
    // usual channel.
    Output::setJsonDescriptor(previous);
    ::close(fds[1]);
}

}  // namespace
}  // namespace quillet
