// The record and mic-monitor commands as the desktop application drives them, against a sound server
// of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <regex>
#include <thread>

#include "EngineProcess.hpp"
#include "Support/Pulse/PulseDaemon.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using test::EngineProcess;
using test::PulseDaemon;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

std::size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t wavSamples(const fs::path& path) {
    return (static_cast<std::int64_t>(fs::file_size(path)) - 44) / 2;
}

std::vector<std::int16_t> wavData(const fs::path& path) {
    const std::string bytes = test::readFile(path);
    std::vector<std::int16_t> samples(bytes.size() > 44 ? (bytes.size() - 44) / 2 : 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                               static_cast<unsigned char>(bytes[45 + 2 * i]) << 8);
    }
    return samples;
}

// Runs of silence in a track after its first sound, in samples: the longest before a later sound, and
// the one it ends with.
struct Silences {
    std::size_t longestBetweenSounds = 0;
    std::size_t atTheEnd = 0;
};

Silences silencesAfterTheFirstSound(const std::vector<std::int16_t>& samples) {
    Silences silences;
    std::size_t run = 0;
    bool heard = false;
    for (const std::int16_t x : samples) {
        if (x != 0 && run > 0) silences.longestBetweenSounds = std::max(silences.longestBetweenSounds, run);
        heard = heard || x != 0;
        run = x == 0 && heard ? run + 1 : 0;
    }
    silences.atTheEnd = run;
    return silences;
}

// Stops a recording; its last line, which a recording that ended well gives its "finished" event.
std::string stopRecording(EngineProcess& engine) {
    engine.send("stop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    return lines.empty() ? "" : lines.back();
}

// Whether the engine has printed `times` lines holding `part`, waiting for them up to a minute.
bool seenIn(EngineProcess& engine, const std::string& part, std::size_t times) {
    return eventually([&] { return countWith(linesOf(engine.outSoFar()), part) >= times; },
                      std::chrono::seconds(60));
}

// Both tracks are reported lost, then (after `between`) back.
void expectLostThenRestored(EngineProcess& engine, const std::function<void()>& between) {
    for (const std::string event : {"capture-lost", "capture-restored"}) {
        for (const std::string track : {"mic", "system"}) {
            EXPECT_TRUE(
                seenIn(engine, R"({"event":")" + event + R"(","track":")" + track + R"(","atMs":)", 1))
                << engine.outSoFar();
        }
        if (event == "capture-lost") between();
    }
}

std::int64_t durationOf(const std::string& finished) {
    return std::stoll(finished.substr(finished.find("\"durationMs\":") + 13));
}

using Span = std::pair<std::int64_t, std::int64_t>;

// The spans under `key` ("micNotCaptured" or "systemNotCaptured") of a finished event.
std::vector<Span> spansIn(const std::string& finished, const std::string& key) {
    std::vector<Span> spans;
    const auto at = finished.find("\"" + key + "\":[");
    if (at == std::string::npos) return spans;
    static const std::regex pair(R"(\[([0-9]+),([0-9]+)\])");
    const auto end = finished.begin() + static_cast<std::ptrdiff_t>(finished.find("]]", at) + 1);
    for (std::sregex_iterator it(finished.begin() + static_cast<std::ptrdiff_t>(at), end, pair), last;
         it != last; ++it) {
        spans.push_back({std::stoll((*it)[1]), std::stoll((*it)[2])});
    }
    return spans;
}

// A track's losses as the engine told of them while it recorded: from each "capture-lost" to the
// "capture-restored" after it, or to `endMs`.
std::vector<Span> lossesIn(const std::string& out, const std::string& track, std::int64_t endMs) {
    const std::regex event(R"re(\{"event":"capture-(lost|restored)","track":")re" + track +
                           R"re(","atMs":([0-9]+)\})re");
    std::vector<Span> losses;
    for (std::sregex_iterator it(out.begin(), out.end(), event), last; it != last; ++it) {
        const std::int64_t atMs = std::stoll((*it)[2]);
        if ((*it)[1] == "lost")
            losses.push_back({atMs, endMs});
        else if (!losses.empty())
            losses.back().second = atMs;
    }
    return losses;
}

// Every loss the engine told of lies in a span of the finished event, a loss to the end in one that
// reaches the finish; and each span is a silence of the track, at least `shortest` long.
void expectLossesNamed(const std::string& out, const fs::path& dir, std::int64_t shortest) {
    const std::string finished = linesOf(out).back();
    const std::int64_t durationMs = durationOf(finished);
    for (const std::string track : {"mic", "system"}) {
        SCOPED_TRACE(track);
        const auto spans = spansIn(finished, track + "NotCaptured");
        const auto losses = lossesIn(out, track, durationMs);
        EXPECT_FALSE(losses.empty());
        for (const Span& loss : losses) {
            EXPECT_TRUE(std::any_of(spans.begin(), spans.end(),
                                    [&](const Span& span) {
                                        return span.first <= loss.first + 20 &&
                                               loss.second <= span.second + 20;
                                    }))
                << loss.first << " to " << loss.second << " in " << finished;
        }
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans.back().second, durationMs) << "the last loss reaches the finish";
        const auto samples = wavData(dir / (track + ".wav"));
        EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(durationMs * 16), 16);
        for (const Span& span : spans) {
            EXPECT_GE(span.second - span.first, shortest) << finished;
            const auto from = samples.begin() + std::min<std::int64_t>(span.first * 16 + 16, samples.size());
            const auto to = samples.begin() + std::min<std::int64_t>(span.second * 16, samples.size());
            EXPECT_TRUE(std::all_of(from, to, [](std::int16_t x) { return x == 0; })) << finished;
        }
    }
}

class RecordCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
        ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    }

    // A call application playing a tone for the length of the test.
    void playCall(const std::string& id) {
        std::vector<float> tone(16000 * 30);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(i * 0.07));
        test::writeWavFile(dir / "call.wav", 16000, 1, tone);
        daemon.play(dir / "call.wav", id);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    static test::EngineOptions interactive() {
        test::EngineOptions options;
        options.keepInputOpen = true;
        return options;
    }

    PulseDaemon daemon;
    test::TempDir dir{"record"};
};

TEST_F(RecordCommand, RecordsAlignedTracksIntoTheFolder) {
    playCall("org.example.call");
    const fs::path out = dir / "new" / "meeting";
    EngineProcess engine({"record", "--out-dir", out.string(), "--app", "org.example.call"}, interactive());
    ASSERT_TRUE(eventually([&] { return countWith(linesOf(engine.outSoFar()), "\"levels\"") >= 20; },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(out / "mic-0001.wav"));
    EXPECT_TRUE(fs::exists(out / "system-0001.wav"));
    engine.send("stop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), R"({"event":"started"})");
    EXPECT_EQ(countWith(lines, "\"error\""), 0u) << run.out;
    EXPECT_EQ(countWith(lines, "\"finished\""), 1u);
    const std::string& finished = lines.back();
    EXPECT_NE(finished.find(R"("micPath":")" + (out / "mic.wav").string() + "\""), std::string::npos)
        << finished;
    EXPECT_NE(finished.find(R"("systemCaptured":true})"), std::string::npos) << finished;

    // Only the finished tracks remain, of one length, spanning the recording.
    EXPECT_EQ(filesIn(out), (std::vector<fs::path>{"mic.wav", "system.wav"}));
    const std::int64_t micSamples = wavSamples(out / "mic.wav");
    const std::int64_t durationMs = std::stoll(finished.substr(finished.find("\"durationMs\":") + 13));
    EXPECT_EQ(micSamples, wavSamples(out / "system.wav"));
    // At least the recording's length; the test's tone source may render up to a second ahead of time.
    EXPECT_GE(micSamples, durationMs * 16 - 16 * 100);
    EXPECT_LE(micSamples, durationMs * 16 + 16 * 1200);

    // Both sources were heard: the tone source as the microphone, the call as system audio.
    std::smatch level;
    double micPeak = 0, systemPeak = 0;
    const std::regex levels(R"re("mic":([0-9.e-]+),"system":([0-9.e-]+))re");
    for (const auto& line : lines) {
        if (std::regex_search(line, level, levels)) {
            micPeak = std::max(micPeak, std::stod(level[1]));
            systemPeak = std::max(systemPeak, std::stod(level[2]));
        }
    }
    EXPECT_GT(micPeak, 0.012);
    EXPECT_GT(systemPeak, 0.012);
    EXPECT_NE(finished.find(R"("micSpeech":[[)"), std::string::npos) << finished;
}

TEST_F(RecordCommand, LevelsAndSpeechFollowTheMicrophone) {
    // A voice that speaks, then falls silent: levels on every tick, one interval, closed by a
    // "mic-speech" line before the "levels" line of the tick that closed it.
    const pid_t voice = daemon.pacedToneSource("room-mic", true);
    ASSERT_GT(voice, 0);
    EngineProcess engine({"record", "--out-dir", (dir / "r").string()}, interactive());
    const auto loudLines = [&] {
        const auto lines = linesOf(engine.outSoFar());
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            std::smatch level;
            return std::regex_search(line, level,
                                     std::regex(R"re(^\{"event":"levels","mic":([0-9.e-]+),)re")) &&
                   std::stod(level[1]) > 0.1;
        });
    };
    ASSERT_TRUE(eventually([&] { return loudLines() >= 10; }, std::chrono::seconds(60))) << engine.outSoFar();
    daemon.stopPlayer(voice);
    ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("mic-speech") != std::string::npos; },
                           std::chrono::seconds(60)));
    engine.send("stop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    const auto closed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(R"({"event":"mic-speech","interval":[)");
    });
    ASSERT_NE(closed, lines.end());
    ASSERT_NE(closed + 1, lines.end());
    EXPECT_TRUE(closed[1].starts_with(R"({"event":"levels")")) << closed[1];
    EXPECT_NE(closed[1].find(R"("micSpeech":false)"), std::string::npos) << closed[1];
    // Every tick from the first loud one to the close was in speech.
    const auto firstLoud = std::find_if(lines.begin(), closed, [](const std::string& line) {
        return line.find(R"("micSpeech":true)") != std::string::npos;
    });
    EXPECT_TRUE(std::all_of(firstLoud, closed, [](const std::string& line) {
        return line.find(R"("micSpeech":true)") != std::string::npos;
    })) << run.out;
    std::smatch interval;
    ASSERT_TRUE(std::regex_search(*closed, interval, std::regex(R"(\[(\d+),(\d+)\])")));
    EXPECT_GE(std::stoll(interval[2]) - std::stoll(interval[1]), 900);
    // The one interval of the recording, and no other.
    EXPECT_EQ(countWith(lines, "mic-speech"), 1u) << run.out;
    EXPECT_NE(lines.back().find(R"("micSpeech":[[)" + std::string(interval[1]) + "," +
                                std::string(interval[2]) + "]],"),
              std::string::npos)
        << lines.back();
}

// "stop", the end of standard input, or any signal from outside that would end the process (a process
// manager's SIGTERM, a terminal's SIGINT, SIGQUIT or SIGHUP, a timer's, a resource limit's, a user's):
// each finishes the recording once, into two whole tracks of one length, and the command exits 0.
TEST_F(RecordCommand, EveryWayOfStoppingFinishesOnce) {
    std::vector<std::pair<std::string, std::function<void(EngineProcess&)>>> ways = {
        {"stop", [](EngineProcess& engine) { engine.send("stop\n"); }},
        {"end of input", [](EngineProcess& engine) { engine.closeInput(); }},
        {"SIGTERM then stop",
         [](EngineProcess& engine) {
             ::kill(engine.pid(), SIGTERM);
             engine.send("stop\n");
         }},
    };
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                             SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR, SIGRTMIN + 3}) {
        ways.emplace_back("signal " + std::to_string(signal),
                          [signal](EngineProcess& engine) { ::kill(engine.pid(), signal); });
    }
    for (std::size_t n = 0; n < ways.size(); ++n) {
        const auto& [way, act] = ways[n];
        SCOPED_TRACE(way);
        const fs::path out = dir / ("way" + std::to_string(n));
        EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
        ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("\"started\"") != std::string::npos; },
                               std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        act(engine);
        const auto run = engine.wait(std::chrono::seconds(60));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto lines = linesOf(run.out);
        EXPECT_EQ(countWith(lines, "\"finished\""), 1u) << run.out;
        ASSERT_EQ(filesIn(out), (std::vector<fs::path>{"mic.wav", "system.wav"}));
        // The microphone as long as the system audio, both to the finish.
        const std::string& finished = lines.back();
        const std::int64_t durationMs = std::stoll(finished.substr(finished.find("\"durationMs\":") + 13));
        EXPECT_EQ(wavSamples(out / "mic.wav"), wavSamples(out / "system.wav"));
        EXPECT_GE(wavSamples(out / "mic.wav"), durationMs * 16 - 16 * 100) << finished;
    }
}

std::uint32_t u32At(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(
        static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8 |
        static_cast<unsigned char>(bytes[at + 2]) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

// The data size a chunk's header gives, or 0 while there is no chunk.
std::uint32_t describedBytes(const fs::path& path) {
    const std::string bytes = test::readFile(path);
    return bytes.size() >= 44 ? u32At(bytes, 40) : 0;
}

// The sizes a chunk's header gives, checked against the file: a reader (or the next recording) must be
// able to play every chunk as it finds it.
void expectWholeWav(const fs::path& path) {
    // A chunk still being written grows while it is read: the header is checked against the size before
    // the read (the samples it may lag behind) and the size after it (those it must not run ahead of).
    const std::uintmax_t before = fs::file_size(path);
    const std::string bytes = test::readFile(path);
    const std::uintmax_t after = std::max<std::uintmax_t>(fs::file_size(path), bytes.size());
    ASSERT_GE(before, 44u) << path;
    ASSERT_GE(bytes.size(), 44u) << path;
    const std::uint32_t data = u32At(bytes, 40);
    EXPECT_EQ(u32At(bytes, 4), data + 36) << path;
    EXPECT_GT(data, 3200u) << path << " describes less than a tenth of a second";
    // The samples land first and the sizes follow, a step of at most a second at a time: sizes ahead of
    // the samples would make a truncated file.
    EXPECT_LE(data, after - 44) << path;
    EXPECT_GE(data + 32000, before - 44) << path;
}

TEST_F(RecordCommand, AKilledRecordingLeavesWholeChunksThatTheNextOneLeavesAlone) {
    const fs::path out = dir / "meeting";
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    // A track's first chunk is made with its first samples. The test server's idle output hands its
    // monitor the first audio up to two seconds after the tap connects, so the kill waits for both.
    ASSERT_TRUE(eventually(
        [&] {
            return countWith(linesOf(engine.outSoFar()), "\"levels\"") >= 12 &&
                   describedBytes(out / "mic-0001.wav") > 3200 &&
                   describedBytes(out / "system-0001.wav") > 3200;
        },
        std::chrono::seconds(60)))
        << engine.outSoFar();
    expectWholeWav(out / "mic-0001.wav");
    ::kill(engine.pid(), SIGKILL);
    EXPECT_EQ(engine.wait(std::chrono::seconds(10)).signal, SIGKILL);
    expectWholeWav(out / "mic-0001.wav");
    expectWholeWav(out / "system-0001.wav");
    const std::string mic = test::readFile(out / "mic-0001.wav");

    // The chunks are the only copy of that meeting; a finished recording is another's. Neither folder is
    // recorded into.
    const fs::path finished = dir / "finished";
    fs::create_directories(finished);
    test::writeFile(finished / "mic.wav", "an earlier meeting");
    for (const auto& [folder, file] :
         {std::pair{out, std::string("mic-0001.wav")}, std::pair{finished, std::string("mic.wav")}}) {
        const auto run = test::runEngine({"record", "--out-dir", folder.string()});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, R"({"error":{"code":"usage","message":"--out-dir )" + folder.string() +
                               " already holds a recording (" + file +
                               R"(); choose another folder"}})"
                               "\n");
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(test::readFile(out / "mic-0001.wav"), mic);
    EXPECT_EQ(filesIn(out), (std::vector<fs::path>{"mic-0001.wav", "system-0001.wav"}));
    EXPECT_EQ(test::readFile(finished / "mic.wav"), "an earlier meeting");
}

// A sound server that dies leaves both tracks silent: the application hears of it as it happens, and
// the final event says which spans hold no captured sound.
TEST_F(RecordCommand, ALostSoundServerIsReportedAndItsSpansAreNamedAtTheFinish) {
    const fs::path out = dir / "r";
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    ASSERT_TRUE(seenIn(engine, "\"levels\"", 5));
    ASSERT_TRUE(daemon.restart());
    expectLostThenRestored(engine, [] {});
    daemon.stop();
    EXPECT_TRUE(seenIn(engine, R"("capture-lost")", 4)) << engine.outSoFar();
    stopRecording(engine);
    // Away twice: once until the server came back, once to the end.
    expectLossesNamed(engine.outSoFar(), out, 0);
    EXPECT_EQ(lossesIn(engine.outSoFar(), "mic", 0).size(), 2u);
}

// A frozen sound server (or a suspended device) keeps its connections open and sends nothing, which no
// server event tells: the tracks are reported lost from their last block as when the server dies, back
// once it delivers again, and lost to the end when it is still frozen at the stop. What the server hands
// over once it is back is no audio of the time it was frozen: the tracks hold silence there.
TEST_F(RecordCommand, AFrozenSoundServerIsReportedLikeALostOne) {
    // A voice at a live microphone's pace: the test's tone source hands over two seconds ahead of time.
    ASSERT_GT(daemon.pacedToneSource("room-mic", true), 0);
    const fs::path out = dir / "r";
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    // Both streams deliver before the freeze (the idle outputs' monitors start late).
    ASSERT_TRUE(eventually(
        [&] {
            return describedBytes(out / "mic-0001.wav") > 16000 &&
                   describedBytes(out / "system-0001.wav") > 3200;
        },
        std::chrono::seconds(60)))
        << engine.outSoFar();
    // The server goes on however the test ends.
    struct Thaw {
        PulseDaemon& daemon;
        ~Thaw() { daemon.resume(); }
    } thaw{daemon};
    daemon.pause();
    expectLostThenRestored(engine, [&] { daemon.resume(); });
    daemon.pause();
    EXPECT_TRUE(seenIn(engine, R"("capture-lost")", 4)) << engine.outSoFar();
    stopRecording(engine);
    // Lost from the last block, which is at least the watch's span before it was noticed.
    expectLossesNamed(engine.outSoFar(), out, 3900);
}

// The engine itself stopped for a while (SIGSTOP, or a machine too busy to run it): the server keeps
// what it captures meanwhile and hands it over once the engine runs again. It lands where it belongs:
// the tracks have no hole, nothing is said to be missing, and they end with the recording.
TEST_F(RecordCommand, WhatTheServerKeptWhileTheEngineWasStoppedLandsInPlace) {
    // A voice at a live microphone's pace.
    ASSERT_GT(daemon.pacedToneSource("room-mic", true), 0);
    const fs::path out = dir / "r";
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    ASSERT_TRUE(eventually(
        [&] {
            return describedBytes(out / "mic-0001.wav") > 16000 &&
                   describedBytes(out / "system-0001.wav") > 3200;
        },
        std::chrono::seconds(60)))
        << engine.outSoFar();
    ASSERT_EQ(::kill(engine.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::kill(engine.pid(), SIGCONT), 0);
    const std::size_t ticks = countWith(linesOf(engine.outSoFar()), "\"levels\"");
    ASSERT_TRUE(seenIn(engine, "\"levels\"", ticks + 10));
    const std::string finished = stopRecording(engine);
    EXPECT_EQ(finished.find("NotCaptured"), std::string::npos) << finished;
    const auto mic = wavData(out / "mic.wav");
    EXPECT_EQ(static_cast<std::int64_t>(mic.size()), wavSamples(out / "system.wav"));
    EXPECT_NEAR(static_cast<double>(mic.size()), static_cast<double>(durationOf(finished) * 16), 16)
        << finished;
    // The time the engine was stopped holds what the server kept: no hole longer than a gap the track
    // absorbs. The end is silence from the last block the microphone's capture read to the finish, taken
    // once the system audio has stopped too: longer than a gap on a loaded machine, yet far short of the
    // second recorded since the engine ran again.
    const Silences silences = silencesAfterTheFirstSound(mic);
    EXPECT_LE(silences.longestBetweenSounds, 16u * 50);
    EXPECT_LE(silences.atTheEnd, 16u * 500);
}

// The call application stops playing for longer than a stall and plays again: the tap has nothing to
// capture meanwhile, so that silence is the meeting's own, and nothing is said to be missing.
TEST_F(RecordCommand, AnApplicationThatStopsPlayingForAWhileLosesNothing) {
    std::vector<float> tone(16000 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(i * 0.07));
    test::writeWavFile(dir / "call.wav", 16000, 1, tone);
    const pid_t first = daemon.play(dir / "call.wav", "org.example.call");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const fs::path out = dir / "r";
    EngineProcess engine({"record", "--out-dir", out.string(), "--app", "org.example.call"}, interactive());
    ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("\"started\"") != std::string::npos; },
                           std::chrono::seconds(60)));
    daemon.waitPlayer(first);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    daemon.waitPlayer(daemon.play(dir / "call.wav", "org.example.call"));
    const std::string finished = stopRecording(engine);
    EXPECT_EQ(finished.find("NotCaptured"), std::string::npos) << finished;
    EXPECT_NE(finished.find(R"("systemCaptured":true)"), std::string::npos) << finished;
    // Both plays are in the system track, the pause between them longer than a stall.
    const auto system = wavData(out / "system.wav");
    EXPECT_GE(silencesAfterTheFirstSound(system).longestBetweenSounds, 16000u * 4);
    EXPECT_TRUE(std::any_of(system.end() - std::min<std::ptrdiff_t>(system.size(), 16000 * 3), system.end(),
                            [](std::int16_t x) { return x != 0; }));
}

TEST_F(RecordCommand, SigtermWhileTheCaptureStartsFinishesOnceStarted) {
    // A sound server that answers late holds the start up; the application gives up meanwhile.
    const fs::path out = dir / "r";
    daemon.pause();
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    const bool waiting = eventually([&] { return fs::exists(out); }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(engine.pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    daemon.resume();
    ASSERT_TRUE(waiting);
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    EXPECT_EQ(lines.front(), R"({"event":"started"})");
    EXPECT_EQ(countWith(lines, "\"finished\""), 1u) << run.out;
    EXPECT_TRUE(fs::exists(out / "mic.wav"));
}

TEST_F(RecordCommand, FollowsTheDefaultSourceAndRestartsSystemAudio) {
    EngineProcess engine({"record", "--out-dir", (dir / "r").string(), "--app", "org.example.absent"},
                         interactive());
    ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("\"started\"") != std::string::npos; },
                           std::chrono::seconds(60)));
    // An application that plays nothing: the tap falls back to all playback, without an error line.
    EXPECT_EQ(linesOf(engine.outSoFar()).front(), R"({"event":"started"})");

    ASSERT_GE(daemon.sineSource("headset", 300, true), 0);
    EXPECT_TRUE(eventually(
        [&] {
            return engine.outSoFar().find(R"({"event":"mic-changed","device":"Sine source at 300 Hz"})") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << engine.outSoFar();
    engine.send("restart-system\nfrobnicate\n");
    EXPECT_TRUE(eventually(
        [&] { return engine.outSoFar().find(R"({"event":"system-restarted"})") != std::string::npos; },
        std::chrono::seconds(60)));
    engine.send("stop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    EXPECT_EQ(countWith(lines, "\"error\""), 0u) << run.out;
    EXPECT_EQ(countWith(lines, "\"finished\""), 1u);
}

TEST_F(RecordCommand, AMicrophoneThatDisappearsIsLeftForTheDefault) {
    ASSERT_GE(daemon.sineSource("usb", 300, false), 0);
    const int usb = daemon.sineSource("usb2", 350, false);
    EngineProcess engine({"record", "--out-dir", (dir / "r").string(), "--mic", "usb2"}, interactive());
    ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("\"started\"") != std::string::npos; },
                           std::chrono::seconds(60)));
    // A named device is kept when the default changes, and left when it goes away.
    ASSERT_TRUE(daemon.setDefaultSource("usb"));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(engine.outSoFar().find("mic-changed"), std::string::npos) << engine.outSoFar();
    ASSERT_TRUE(daemon.unload(usb));
    EXPECT_TRUE(eventually(
        [&] {
            return engine.outSoFar().find(R"({"event":"mic-changed","device":"Sine source at 300 Hz"})") !=
                   std::string::npos;
        },
        std::chrono::seconds(60)))
        << engine.outSoFar();
    engine.send("stop\n");
    EXPECT_EQ(engine.wait(std::chrono::seconds(60)).exitCode, 0);
}

TEST(RecordWithoutServer, AFolderThatCannotBeMadeIsAnUnwritableOutput) {
    test::TempDir dir("nofolder");
    test::writeFile(dir / "file", "in the way");
    for (const fs::path& out : {dir / "file" / "meeting", dir / "file"}) {
        const auto run = test::runEngine({"record", "--out-dir", out.string()});
        EXPECT_EQ(run.exitCode, 8);
        EXPECT_TRUE(run.err.starts_with(
            R"({"error":{"code":"output_unwritable","message":"Could not write )" + out.string() + ": "))
            << run.err;
    }
    EXPECT_EQ(test::readFile(dir / "file"), "in the way");
}

TEST(RecordWithoutServer, NoMicrophoneInput) {
    test::TempDir dir("noserver");
    test::EngineOptions options;
    options.env["PULSE_SERVER"] = "unix:" + (dir / "nothing").string();
    const auto run = test::runEngine({"record", "--out-dir", (dir / "r").string()}, options);
    EXPECT_EQ(run.exitCode, 9);
    EXPECT_EQ(run.err, "{\"error\":{\"code\":\"mic_unavailable\",\"message\":\"No microphone input\"}}\n");
    EXPECT_EQ(run.out, "");
}

TEST_F(RecordCommand, SilentMicrophoneAndLiveLinesWithoutTheirModel) {
    ASSERT_TRUE(daemon.setDefaultSource("silence"));
    EngineProcess engine(
        {"record", "--out-dir", (dir / "r").string(), "--models-dir", (dir / "models").string()},
        interactive());
    ASSERT_TRUE(eventually([&] { return engine.outSoFar().find("\"started\"") != std::string::npos; },
                           std::chrono::seconds(60)));
    engine.send("live\n");
    const std::string silent = R"({"event":"mic-silent","device":"Null Input"})";
    EXPECT_TRUE(eventually([&] { return engine.outSoFar().find(silent) != std::string::npos; },
                           std::chrono::seconds(60)));
    engine.send("live\nstop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto lines = linesOf(run.out);
    EXPECT_EQ(countWith(lines, silent), 1u);
    EXPECT_EQ(countWith(lines, R"({"event":"live-unavailable","message":"Parakeet model not downloaded.)"),
              1u)
        << run.out;
    EXPECT_EQ(countWith(lines, "live-started"), 0u);
    EXPECT_EQ(countWith(lines, R"("micSpeech":[],"systemSpeech":[])"), 1u) << run.out;
}

TEST_F(RecordCommand, TracksThatCannotBeFinishedFailTheCommandAndKeepTheirChunks) {
    const fs::path out = dir / "r";
    EngineProcess engine({"record", "--out-dir", out.string()}, interactive());
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "mic-0001.wav"); }, std::chrono::seconds(60)));
    // Where mic.wav should go stands a folder that cannot be replaced.
    fs::create_directories(out / "mic.wav" / "in-the-way");
    engine.send("stop\n");
    const auto run = engine.wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 9) << run.err;
    EXPECT_NE(run.err.find(R"("code":"record_failed")"), std::string::npos) << run.err;
    const auto lines = linesOf(run.out);
    EXPECT_EQ(countWith(lines, "\"finished\""), 0u);
    EXPECT_EQ(countWith(lines, R"({"event":"error","message":"Could not finalise recording: )"), 1u)
        << run.out;
    // Nothing recorded is lost: the microphone's chunks stay, the system track is still joined.
    EXPECT_TRUE(fs::exists(out / "mic-0001.wav"));
    EXPECT_TRUE(fs::exists(out / "system.wav"));
    EXPECT_FALSE(fs::exists(out / "system-0001.wav"));
}

TEST_F(RecordCommand, MicMonitorReportsApplicationsThatRecord) {
    EngineProcess engine({"mic-monitor"}, interactive());
    // Nobody records: an empty list once the list has stayed empty for two seconds.
    ASSERT_TRUE(eventually([&] { return !engine.outSoFar().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(engine.outSoFar(), "{\"event\":\"mic-apps\",\"apps\":[]}\n");
    const pid_t notes = daemon.recordAs("org.example.notes");
    daemon.recordAs("org.example.notes");
    ASSERT_TRUE(eventually([&] { return linesOf(engine.outSoFar()).size() >= 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(linesOf(engine.outSoFar())[1], R"({"event":"mic-apps","apps":["org.example.notes"]})");
    daemon.stopPlayer(notes);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(linesOf(engine.outSoFar()).size(), 2u);  // the other one still records
    engine.send("stop\n");
    const auto began = std::chrono::steady_clock::now();
    const auto run = engine.wait(std::chrono::seconds(60));
    // "stop" is noticed within a tenth of a second; the margin is for a busy machine and the instrumented
    // program's exit, and a "stop" never noticed would wait out the minute.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(linesOf(run.out).size(), 2u) << run.out;
}

}  // namespace
}  // namespace quillet
