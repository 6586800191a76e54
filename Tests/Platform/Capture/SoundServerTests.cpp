/*
 * Drives the capture layer's SoundServer and RecordStream against a PulseDaemon that each fixture
 * test starts, and skips when that daemon reports it cannot run. A SoundServer is built first,
 * with a client name and an optional event callback; RecordStreams are then built on it and hand
 * float blocks to a handler on the server's thread, which Received copies under a mutex for the
 * test thread to read. Device lists, defaults and delivered samples arrive asynchronously, so the
 * tests poll with eventually. Failures come back as CaptureError, whose kind tells notFound,
 * noServer and failed apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Capture/CaptureError.hpp"
#include "Platform/Capture/SoundServer.hpp"
#include "Support/Pulse/PulseDaemon.hpp"
#include "Support/TempDir.hpp"
#include "Support/WavFile.hpp"

namespace platform::capture {
namespace {

using quillet::test::PulseDaemon;

// Seconds on CLOCK_MONOTONIC as a double, the clock a block's hostTime is compared against below;
// tv_sec 12 with tv_nsec 500000000 gives 12.5.
double monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// What a record stream delivered, copied off the server's thread.
struct Received {
    // Guards every field below; the handler writes them on the server's thread and the test thread
    // takes it before reading any of them.
    std::mutex lock;
    std::size_t samples = 0;
    float peak = 0;
    int channels = 0;
    double rate = 0;
    double lastHostTime = 0;

    // The callback captures this, so the Received must outlive every stream given it. Each block
    // adds its float count, raises peak to the largest absolute value seen, and overwrites
    // channels, rate and host time with the latest block's.
    RecordStream::Samples handler() {
        return [this](std::span<const float> block, int c, double r, double hostTime) {
            std::lock_guard guard(lock);
            samples += block.size();
            for (const float x : block) peak = std::max(peak, std::fabs(x));
            channels = c;
            rate = r;
            lastHostTime = hostTime;
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return samples;
    }
};

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty unavailable() means the daemon is running; otherwise it holds the reason,
        // printed with the skip.
        if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    }
    PulseDaemon daemon;
};

TEST_F(SoundServerTest, RecordsTheDefaultSourceAndFollowsItsChanges) {
    std::atomic<int> defaultsChanged{0}, removed{0};
    // Counts only two kinds of event; the callback runs off the test thread, hence the atomics.
    SoundServer server("quillet-test", [&](ServerEvent event, std::uint32_t) {
        if (event == ServerEvent::defaultsChanged) ++defaultsChanged;
        if (event == ServerEvent::sourceRemoved) ++removed;
    });
    const int sine = daemon.sineSource("tone", 440, true);
    ASSERT_GE(sine, 0);
    // The tone reaches the server asynchronously, so defaults are read only after the first
    // defaultsChanged event.
    EXPECT_TRUE(eventually([&] { return defaultsChanged > 0; }));
    EXPECT_EQ(server.defaults().source, "tone");
    EXPECT_EQ(server.defaults().sink, "speakers");
    const auto sources = server.sources();
    // The list holds real sources and the monitors of sinks alike; isMonitor tells them apart.
    ASSERT_TRUE(std::any_of(sources.begin(), sources.end(), [](const Device& d) { return d.name == "tone" && !d.isMonitor; }));
    ASSERT_TRUE(std::any_of(sources.begin(), sources.end(), [](const Device& d) { return d.name == "speakers.monitor" && d.isMonitor; }));

    Received received;
    {
        // Empty options record the default source; the stream lives in its own scope so the test
        // can show that destroying it stops delivery.
        RecordStream stream(server, {}, received.handler());
        EXPECT_EQ(stream.sourceName(), "tone");
        // At the 16000 Hz mono format checked below, 8000 samples are half a second of audio.
        ASSERT_TRUE(eventually([&] { return received.count() >= 8000; }));
        std::lock_guard guard(received.lock);
        EXPECT_EQ(received.channels, 1);
        EXPECT_EQ(received.rate, 16000);
        EXPECT_GT(received.peak, 0.05f);
        // The stamp is of the block's first frame: earlier than now by at most a block or two.
        EXPECT_LT(received.lastHostTime, monotonicNow());
        EXPECT_GT(received.lastHostTime, monotonicNow() - 2.5);
    }
    // Closed: nothing more arrives.
    const std::size_t after = received.count();
    // A count unchanged after 200 ms shows the closed stream's handler is no longer called.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(received.count(), after);

    // Unloading the tone's module must reach the callback as a sourceRemoved event.
    EXPECT_TRUE(daemon.unload(sine));
    EXPECT_TRUE(eventually([&] { return removed > 0; }));
}

TEST_F(SoundServerTest, OneApplicationsPlaybackAndWhoRecords) {
    quillet::test::TempDir dir("play");
    std::vector<float> tone(16000 * 20);
    // Amplitude 0.5, well above the 0.2 peak the tap must see.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(i * 0.1));
    quillet::test::writeWavFile(dir / "call.wav", 16000, 1, tone);
    daemon.play(dir / "call.wav", "org.example.call");
    daemon.recordAs("org.example.notes");

    SoundServer server("quillet-test");
    std::vector<ClientStream> playing;
    // The list is assigned inside the poll, so the last non-empty one is kept for the checks that
    // follow.
    ASSERT_TRUE(eventually([&] { playing = server.sinkInputs(); return !playing.empty(); }));
    EXPECT_EQ(playing[0].application, "org.example.call");
    std::vector<ClientStream> recording;
    ASSERT_TRUE(eventually([&] { recording = server.sourceOutputs(); return !recording.empty(); }));
    EXPECT_EQ(recording[0].application, "org.example.notes");

    const auto monitor = server.sinkMonitor("speakers");
    EXPECT_EQ(monitor.source, "speakers.monitor");
    EXPECT_GT(monitor.rate, 0);
    Received received;
    // Options are no named source, the playing client's sink input index, the monitor's rate and
    // two channels, so the tap records that one client's playback in stereo.
    RecordStream tap(server, {std::nullopt, playing[0].index, static_cast<int>(monitor.rate), 2}, received.handler());
    ASSERT_TRUE(eventually([&] { return received.count() >= 8000; }));
    std::lock_guard guard(received.lock);
    EXPECT_EQ(received.channels, 2);
    EXPECT_GT(received.peak, 0.2f);
}

TEST_F(SoundServerTest, MissingThingsAreNotFound) {
    SoundServer server("quillet-test");
    const std::vector<std::function<void()>> calls = {
        [&] { RecordStream(server, {std::string("no-such-source"), std::nullopt, 16000, 1}, {}); },
        [&] { RecordStream(server, {std::nullopt, 4242u, 16000, 1}, {}); },
        [&] { server.sinkMonitor("no-such-sink"); },
    };
    // Each call must throw CaptureError of kind notFound; reaching ADD_FAILURE means it returned
    // normally, and i names the call.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << i;
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.kind, CaptureError::Kind::notFound) << i << " " << error.what();
        }
    }
}

TEST_F(SoundServerTest, AServerThatStopsAnsweringFailsTheCallInsteadOfHangingIt) {
    SoundServer connected("quillet-test");
    const std::vector<std::pair<CaptureError::Kind, std::function<void()>>> calls = {
        {CaptureError::Kind::failed, [&] { connected.sources(); }},
        {CaptureError::Kind::noServer, [] { SoundServer("quillet-test"); }},
        {CaptureError::Kind::failed, [&] { RecordStream(connected, {}, {}); }},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The daemon is paused before each call, and the call runs on its own thread, so the test
        // can tell whether it ended by itself within 60 seconds before the daemon resumes.
        daemon.pause();
        std::atomic<bool> ended{false};
        std::optional<CaptureError::Kind> kind;
        std::thread call([&] {
            try {
                calls[i].second();
            } catch (const CaptureError& error) {
                // Written on the call's thread and read only after join, which orders the two
                // accesses.
                kind = error.kind;
            }
            ended = true;
        });
        const bool endedAlone = eventually([&] { return ended.load(); }, std::chrono::seconds(60));
        // A call that hangs ends once the server answers again.
        daemon.resume();
        call.join();
        // endedAlone records whether the call ended within the limit; a call that ended only
        // because the daemon resumed fails here.
        EXPECT_TRUE(endedAlone) << i;
        EXPECT_EQ(kind, calls[i].first) << i;
    }
}

TEST(SoundServer, NoServerIsReportedAsSuch) {
    quillet::test::TempDir dir("none");
    // No daemon here: PULSE_SERVER names a socket path in an empty temporary folder, so connecting
    // finds nothing at it.
    quillet::test::ScopedEnv env("PULSE_SERVER", "unix:" + (dir / "nothing-here").string());
    try {
        SoundServer server("quillet-test");
        ADD_FAILURE();
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.kind, CaptureError::Kind::noServer) << error.what();
    }
}

TEST(SoundServer, LidState) {
    quillet::test::TempDir dir("lid");
    // A folder that does not exist reads as not closed; with LID0/state present, its text decides,
    // open giving false and closed true.
    EXPECT_FALSE(lidClosed((dir / "absent").string()));
    std::filesystem::create_directories(dir / "LID0");
    quillet::test::writeFile(dir / "LID0" / "state", "state:      open\n");
    EXPECT_FALSE(lidClosed(dir.path().string()));
    quillet::test::writeFile(dir / "LID0" / "state", "state:      closed\n");
    EXPECT_TRUE(lidClosed(dir.path().string()));
}

}  // namespace
}  // namespace platform::capture
