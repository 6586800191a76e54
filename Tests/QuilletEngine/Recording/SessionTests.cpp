/*
 * Exercises MeetingRecorderSession against a private sound server (test::PulseDaemon) that plays a
 * sine tone as the microphone, with the engine's JSON lines captured to a file by CapturedOutput.
 * Each test skips when the daemon cannot run and builds a session in a temporary folder. It then
 * calls start with a callback that fulfils a promise, optionally calls startLive, then calls
 * finish, and waits on that promise with a time limit. Test recognisers and side watchers count or
 * stall their calls. The tests check that watchers are started and stopped once each, that a
 * stalled recogniser or a throwing watcher does not delay "finished", and that meter lines only
 * follow "started".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "QuilletEngine/MeetingRecorderSession.hpp"
#include "QuilletEngine/Support/CapturedOutput.hpp"
#include "Support/Pulse/PulseDaemon.hpp"

namespace quillet {
namespace {

// Reports the sample count divided by 1600, so 16000 samples give " heard 10 frames ". The later
// check for frames","final":false} has no space before the quote, so it holds only if the session
// drops the trailing space.
class EchoRecognizer : public LiveRecognizer {
public:
    std::string transcribe(const std::vector<float>& samples, std::stop_token) override {
        return " heard " + std::to_string(samples.size() / 1600) + " frames ";
    }
};

// Adds 1 on start and 10 on stop, so exactly one start and one stop sum to 11. A second start
// gives 12 and a second stop gives 21, so any miscount shows in one number.
struct CountingWatcher : SideWatcher {
    explicit CountingWatcher(std::atomic<int>& events) : events(events) {}
    void start() override { events += 1; }
    void stop() override { events += 10; }
    std::atomic<int>& events;
};

TEST(MeetingRecorderSession, LiveLinesAndSideWatchersFollowTheSession) {
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("session");
    test::CapturedOutput output;

    std::atomic<int> speakerEvents{0}, shotEvents{0};
    SideWatchers watchers;
    // The speakers factory must be handed the session's own folder; it returns a watcher that
    // counts into speakerEvents.
    watchers.speakers = [&](const std::filesystem::path& folder, SideWatchers::Clock::time_point) {
        EXPECT_EQ(folder, dir.path());
        return std::make_unique<CountingWatcher>(speakerEvents);
    };
    // The screen-names factory must receive the preferred name given to the session's constructor.
    watchers.screenNames = [&](const std::filesystem::path&, SideWatchers::Clock::time_point,
                               const std::optional<std::string>& preferred) -> std::unique_ptr<SideWatcher> {
        EXPECT_EQ(preferred, "org.example.call");
        return std::make_unique<CountingWatcher>(shotEvents);
    };
    std::promise<void> done;
    {
        // The recogniser factory is passed as a lambda, so each call builds a fresh EchoRecognizer
        // owned by the session.
        MeetingRecorderSession session(dir.path(), "org.example.call", true, watchers,
                                       [] { return std::make_unique<EchoRecognizer>(); });
        // start must have built and started both watchers before it returns, as the next two
        // checks demand (each count is 1, not 0).
        session.start(std::nullopt, [&] { done.set_value(); });
        EXPECT_EQ(speakerEvents, 1);
        EXPECT_EQ(shotEvents, 1);
        session.startLive();
        // Polls every 50 ms, for at most 60 s, until a live line from the microphone has been
        // written, so finish only runs once live transcription has produced output.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output.text().find(R"("source":"microphone")") == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // finish is called twice on purpose. Both counters must still end at exactly 11, and the
        // callback must run only once, because a second set_value on the promise throws
        // std::future_error.
        session.finish();
        session.finish();
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_FALSE(session.finalizeFailure());
    }
    // Checked after the block, once the session has been destroyed, so a stop issued from the
    // destructor would also show up here as 21.
    EXPECT_EQ(speakerEvents, 11);
    EXPECT_EQ(shotEvents, 11);
    const std::string text = output.text();
    // The tone is one long utterance: partial lines, each with the whole utterance so far.
    EXPECT_NE(text.find(R"({"event":"live-started"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"event":"live","id":"m1","source":"microphone","startMs":)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(frames","final":false})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"event":"finished")"), std::string::npos) << text;
}

TEST(MeetingRecorderSession, ALiveTranscriptionUnderWayDoesNotHoldTheFinishUp) {
    // A recogniser that takes as long as the test likes, whatever it is told: "finished" must not wait
    // for it, and its line must not follow "finished".
    struct Gate {
        // Fulfilled only on the first transcribe call; the exchange on signalled keeps later calls
        // from setting the promise again, which would throw.
        std::promise<void> entered;
        std::atomic<bool> signalled{false};
        std::promise<void> release;
        // A shared_future lets every transcribe call wait on the same release.
        std::shared_future<void> released = release.get_future().share();
    };
    class SlowRecognizer : public LiveRecognizer {
    public:
        explicit SlowRecognizer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        std::string transcribe(const std::vector<float>&, std::stop_token) override {
            if (!gate_->signalled.exchange(true)) gate_->entered.set_value();
            gate_->released.wait();
            return "too late";
        }

    private:
        std::shared_ptr<Gate> gate_;
    };
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("session");
    test::CapturedOutput output;
    const auto gate = std::make_shared<Gate>();
    std::promise<void> done;
    {
        MeetingRecorderSession session(dir.path(), std::nullopt, false, SideWatchers{},
                                       [gate] { return std::make_unique<SlowRecognizer>(gate); });
        session.start(std::nullopt, [&] { done.set_value(); });
        session.startLive();
        // finish is not called until a transcription is actually in progress, so the test measures
        // a finish that races a running recogniser.
        ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << output.text();
        session.finish();
        // The outcome is recorded before the gate opens, so the finish cannot have depended on the
        // release. Releasing inside the block lets the blocked transcribe return before the
        // session is destroyed.
        const bool finished = done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        gate->release.set_value();
        EXPECT_TRUE(finished) << "the finish waited for the transcription";
    }
    const std::string text = output.text();
    EXPECT_NE(text.find(R"({"event":"finished")"), std::string::npos) << text;
    // The transcription in flight at finish returns "too late" after "finished"; its text must
    // never reach the output.
    EXPECT_EQ(text.find("too late"), std::string::npos) << text;
}

TEST(MeetingRecorderSession, AWatcherThatFailsToStopDoesNotHoldTheFinishUp) {
    struct FailingWatcher : SideWatcher {
        void start() override {}
        // stop throws, so the session must absorb a watcher's failure during finish.
        void stop() override { throw std::runtime_error("the window server went away"); }
    };
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("session");
    test::CapturedOutput output;
    SideWatchers watchers;
    watchers.speakers = [](const std::filesystem::path&, SideWatchers::Clock::time_point) {
        return std::make_unique<FailingWatcher>();
    };
    std::promise<void> done;
    MeetingRecorderSession session(dir.path(), std::nullopt, false, watchers);
    session.start(std::nullopt, [&] { done.set_value(); });
    // Lets the session record for a moment, so the checks below see a real recording and not an
    // empty start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session.finish();
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(session.finalizeFailure());
    EXPECT_NE(output.text().find(R"({"event":"finished")"), std::string::npos) << output.text();
    // The microphone file is still written although the watcher's stop threw.
    EXPECT_TRUE(std::filesystem::exists(dir / "mic.wav"));
}

TEST(MeetingRecorderSession, TheMeterBeginsWithTheStart) {
    // A session whose start is slow (a sound server that answers late) must not open with a burst of
    // stale meter ticks, nor print "levels" before "started".
    test::PulseDaemon daemon;
    if (!daemon.unavailable().empty()) GTEST_SKIP() << daemon.unavailable();
    ASSERT_GE(daemon.sineSource("voice", 440, true), 0);
    test::TempDir dir("session");
    test::CapturedOutput output;
    std::promise<void> done;
    MeetingRecorderSession session(dir.path(), std::nullopt, false, SideWatchers{});
    // A one-second pause between construction and start: a meter clock started at construction
    // would be about ten ticks behind and would burst them out at start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto began = std::chrono::steady_clock::now();
    session.start(std::nullopt, [&] { done.set_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    session.finish();
    // Every tick that runs before the finish was due before this.
    const auto ticksDue = (std::chrono::steady_clock::now() - began) / std::chrono::milliseconds(100);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto lines = output.lines();
    ASSERT_FALSE(lines.empty());
    // The first line must be "started"; any "levels" line before it fails this check.
    EXPECT_EQ(lines.front(), R"({"event":"started"})");
    const auto levels = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with(R"({"event":"levels")");
    });
    // More "levels" lines than ticks due would mean stale ticks from before start were emitted.
    EXPECT_LE(levels, ticksDue) << output.text();
}

}  // namespace
}  // namespace quillet
