/*
 * Tests ActiveSpeakerWatcher, which scans a meeting application's accessibility tree for people
 * talking. It reports each change in that set of names either to a handler or as appended JSONL
 * lines in speakers.jsonl. It turns an application's accessibility switch on once, turns it off at
 * stop, and sends a closing empty-names event when names were still open. EventLog gathers events
 * that arrive on the watcher's queue thread, guarded by a mutex so the test thread can wait for
 * them. The cases cover timestamp rounding, each fixture's file output, duplicate labels, stopping
 * or dropping the watcher from its own queue, abandoning a slow scan, and running without trust.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "DesktopFixture.hpp"
#include "QuilletEngine/ActiveSpeakerWatcher.hpp"

namespace quillet {
namespace {

namespace ax = platform::accessibility;
using Names = std::vector<std::string>;
using Set = ax::FakeDesktop::Set;

// Events as they arrive on the watcher's queue.
class EventLog {
public:
    // Called on the watcher's queue thread; it wakes every thread waiting in waitFor.
    void add(const SpeakerEvent& event) {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Waits until `count` events have arrived; returns them.
    std::vector<SpeakerEvent> waitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock guard(mutex_);
        // On timeout it returns whatever has arrived, which may be fewer than count, so callers
        // check the size.
        changed_.wait_for(guard, limit, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SpeakerEvent> events_;
};

// Pairs each event's app with its names and drops the time, so sequences can be compared directly.
std::vector<std::pair<std::string, Names>> appsAndNames(const std::vector<SpeakerEvent>& events) {
    std::vector<std::pair<std::string, Names>> out;
    for (const auto& e : events) out.emplace_back(e.app, e.names);
    return out;
}

// A file that cannot be opened yields no lines.
std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(file, line);) out.push_back(line);
    return out;
}

TEST(ActiveSpeakerWatcher, EventTimesAreWholeMillisecondsTruncated) {
    using namespace std::chrono;
    using D = ActiveSpeakerWatcher::Clock::duration;
    // Truncation is toward zero: 1234.9 ms becomes 1234, 0.999 ms becomes 0, and -1.5 ms becomes
    // -1, not -2.
    EXPECT_EQ(ActiveSpeakerWatcher::milliseconds(duration_cast<D>(microseconds(1234900))), 1234);
    EXPECT_EQ(ActiveSpeakerWatcher::milliseconds(duration_cast<D>(microseconds(999))), 0);
    EXPECT_EQ(ActiveSpeakerWatcher::milliseconds(duration_cast<D>(microseconds(-1500))), -1);  // a clock set back
}

// Each application's fixture through the side file: the call as found, a change the refresh sees, and the
// closing line at stop.
TEST(ActiveSpeakerWatcher, SideFileFollowsEachApplication) {
    // The fixture, the app name expected in every line, the names first found, a change to apply,
    // and the names expected after it.
    struct Case {
        std::string fixture;
        std::string app;
        Names first;
        std::function<void(ax::FakeDesktop&)> change;
        Names second;
    };
    // In Zoom, "(Host)" is stripped from the name and the names are sorted. In Teams, the Muted
    // suffix leaves nobody talking, so the second set is empty. In Meet, adding the given class to
    // ringBo marks Bo as talking.
    const std::vector<Case> cases = {
        {"zoom.json", "zoom", {"Ann Lee"},
         [](ax::FakeDesktop& d) {
             d.element("talking")->setAttribute("AXValue", std::string("Talking: Cy Diaz (Host)"));
             d.element("talking2")->setAttribute("AXValue", std::string("Talking: Bo Chen"));
         },
         {"Bo Chen", "Cy Diaz"}},
        {"teams.json", "teams-for-linux", {"Bo Chen"},
         [](ax::FakeDesktop& d) { d.element("bo")->setAttribute("AXTitle", std::string("Bo Chen, Muted")); },
         {}},
        {"meet.json", "Google Chrome", {},
         [](ax::FakeDesktop& d) { d.element("ringBo")->setAttribute("AXDOMClassList", Names{"kssMZb"}); },
         {"Bo Chen"}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        {
            // A line already in the file must survive, which shows the watcher appends rather than
            // replaces.
            std::ofstream existing(dir / "speakers.jsonl");
            existing << "{\"earlier\":true}\n";
        }
        auto desktop = test::fixtureDesktop(c.fixture);
        // Starting two seconds back makes every "t" at least 2000, so t is milliseconds since
        // startedAt.
        const auto startedAt = std::chrono::system_clock::now() - std::chrono::seconds(2);
        auto watcher = ActiveSpeakerWatcher::toFile(dir.path(), startedAt, desktop);
        ASSERT_TRUE(watcher) << c.fixture;
        watcher->start();
        // Polls every 20 ms for up to 60 s until the first event line follows the existing one.
        for (int i = 0; i < 3000 && lines(dir / "speakers.jsonl").size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        c.change(*desktop);
        for (int i = 0; i < 3000 && lines(dir / "speakers.jsonl").size() < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        watcher->stop();
        const auto written = lines(dir / "speakers.jsonl");
        // A closing line is written only when names are still open at stop. In the Teams case the
        // second set is already empty, so stop adds nothing and the file ends with three lines,
        // not four.
        const bool closes = !c.second.empty();
        ASSERT_EQ(written.size(), closes ? 4u : 3u) << c.fixture;
        EXPECT_EQ(written[0], "{\"earlier\":true}");
        const std::vector<Names> expected = {c.first, c.second, {}};
        std::int64_t previous = 2000;
        for (std::size_t i = 1; i < written.size(); ++i) {
            std::string names;
            // Builds the array body as the watcher writes it: {"Bo Chen","Cy Diaz"} becomes "Bo
            // Chen","Cy Diaz".
            for (const auto& n : expected[i - 1]) names += (names.empty() ? "\"" : ",\"") + n + "\"";
            std::smatch match;
            ASSERT_TRUE(std::regex_match(written[i], match,
                                         std::regex(R"(\{"t":(\d+),"app":")" + c.app + R"(","names":\[)" + names + R"(\]\})")))
                << written[i];
            const std::int64_t t = std::stoll(match[1]);
            // Times must never go backward and must stay under 60000.
            EXPECT_GE(t, previous);
            EXPECT_LT(t, 60000);  // milliseconds, with room for a busy machine
            previous = t;
        }
    }
}

TEST(ActiveSpeakerWatcher, SwitchesTreesOnOnceAndOffAtStop) {
    auto desktop = test::fixtureDesktop("meet.json");
    // Because manual accessibility is already on for 300, only AXEnhancedUserInterface is written,
    // and only that switch is turned back off at stop.
    desktop->application(300)->setAttribute("AXManualAccessibility", true);  // already on: left alone
    EventLog log;
    auto watcher = ActiveSpeakerWatcher::create(std::chrono::system_clock::now(), defaultReaders(),
                                                [&](const SpeakerEvent& e) { log.add(e); }, desktop);
    watcher->start();
    // The first event is the call as found, with no names.
    ASSERT_EQ(log.waitFor(1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a refresh or two: no second switch
    EXPECT_EQ(desktop->sets(), (std::vector<Set>{{300, "AXEnhancedUserInterface", true}}));
    EXPECT_EQ(desktop->application(300)->messagingTimeout(), 0.25);
    watcher->stop();
    EXPECT_EQ(desktop->sets(), (std::vector<Set>{{300, "AXEnhancedUserInterface", true},
                                                 {300, "AXEnhancedUserInterface", false}}));
    // Nobody was talking: no closing event.
    EXPECT_EQ(appsAndNames(log.waitFor(2, std::chrono::milliseconds(100))),
              (std::vector<std::pair<std::string, Names>>{{"Google Chrome", {}}}));
}

TEST(ActiveSpeakerWatcher, NewLayoutIsFoundAgainAndDuplicatesGiveNoEvent) {
    auto desktop = test::fixtureDesktop("zoom.json");
    EventLog log;
    auto watcher = ActiveSpeakerWatcher::create(std::chrono::system_clock::now(), defaultReaders(),
                                                [&](const SpeakerEvent& e) { log.add(e); }, desktop);
    watcher->start();
    ASSERT_EQ(log.waitFor(1).size(), 1u);
    // The same name twice, under another label: still one talker, no event.
    desktop->element("talking2")->setAttribute("AXValue", std::string("talking: Ann Lee"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Replacing the whole tree forces the watcher to find the window again. It then reports Ann
    // Lee and Dee Fox, sorted.
    desktop->load(R"({"apps": [{"id": "zoom", "pid": 100, "windows": [{"AXTitle": "Zoom Meeting",
        "children": [{"AXDescription": "Talking: Dee Fox"}, {"AXDescription": "Talking: Ann Lee"}]}]}]})");
    const auto events = log.waitFor(2);
    watcher->stop();
    EXPECT_EQ(appsAndNames(log.waitFor(3)), (std::vector<std::pair<std::string, Names>>{
                                                 {"zoom", {"Ann Lee"}}, {"zoom", {"Ann Lee", "Dee Fox"}}, {"zoom", {}}}));
    watcher->stop();  // a second stop has nothing to close
    // The second stop sends no event, so the count stays at three.
    EXPECT_EQ(log.waitFor(4, std::chrono::milliseconds(100)).size(), 3u);
}

// stop() from the watcher's own queue (here its event handler) runs there instead of waiting on itself.
TEST(ActiveSpeakerWatcher, StopFromItsOwnQueueReturns) {
    auto desktop = test::fixtureDesktop("zoom.json");
    EventLog log;
    // A weak reference lets the handler reach the watcher without keeping it alive.
    auto holder = std::make_shared<std::weak_ptr<ActiveSpeakerWatcher>>();
    auto watcher = ActiveSpeakerWatcher::create(
        std::chrono::system_clock::now(), defaultReaders(),
        [&log, holder](const SpeakerEvent& e) {
            log.add(e);
            // Stops on the first event that has names. That stop runs on the queue itself and
            // still sends the closing empty event.
            if (auto self = holder->lock(); self && !e.names.empty()) self->stop();
        },
        desktop);
    *holder = watcher;
    watcher->start();
    EXPECT_EQ(appsAndNames(log.waitFor(2)),
              (std::vector<std::pair<std::string, Names>>{{"zoom", {"Ann Lee"}}, {"zoom", {}}}));
    watcher->stop();  // from here, waits for the handler's stop to finish
    EXPECT_EQ(desktop->sets(), (std::vector<Set>{{100, "AXManualAccessibility", true},
                                                 {100, "AXManualAccessibility", false}}));
    EXPECT_EQ(log.waitFor(3, std::chrono::milliseconds(100)).size(), 2u);
}

// The owner lets go of a running watcher from its event handler: the last reference dies on the watcher's
// own queue, which still closes the names and gives the switch back.
TEST(ActiveSpeakerWatcher, DroppedOnItsOwnQueueStillClosesAndSwitchesOff) {
    auto desktop = test::fixtureDesktop("zoom.json");
    EventLog log;
    // The handler resets the only owning pointer, so the watcher's last reference is dropped on
    // its own queue.
    auto owner = std::make_shared<std::shared_ptr<ActiveSpeakerWatcher>>();
    *owner = ActiveSpeakerWatcher::create(
        std::chrono::system_clock::now(), defaultReaders(),
        [&log, owner](const SpeakerEvent& e) {
            log.add(e);
            owner->reset();
        },
        desktop);
    (*owner)->start();
    EXPECT_EQ(appsAndNames(log.waitFor(2)),
              (std::vector<std::pair<std::string, Names>>{{"zoom", {"Ann Lee"}}, {"zoom", {}}}));
    // Polls for up to 60 s until the off switch has been written.
    for (int i = 0; i < 6000 && desktop->sets().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(desktop->sets(), (std::vector<Set>{{100, "AXManualAccessibility", true},
                                                 {100, "AXManualAccessibility", false}}));
}

// A slow application makes a full scan long; stop() abandons it after a grace period instead of waiting it
// out, and what the abandoned scan saw is no event.
TEST(ActiveSpeakerWatcher, StopDoesNotWaitForAScanOfASlowApplication) {
    std::string labels;
    // 200 talking labels plus an empty child. At 100 ms per read, one scan takes over 20 s.
    for (int i = 0; i < 200; ++i) labels += R"({"AXValue": "Talking: Ann Lee"},)";
    auto desktop = ax::FakeDesktop::fromJson(R"({"apps": [{"id": "zoom", "pid": 1, "settable": ["AXManualAccessibility"],
        "windows": [{"AXTitle": "Zoom Meeting", "children": [)" + labels + R"({}]}]}]})");
    desktop->setReadDelay(std::chrono::milliseconds(100));  // the scan alone takes over 20 s
    EventLog log;
    auto watcher = ActiveSpeakerWatcher::create(std::chrono::system_clock::now(), defaultReaders(),
                                                [&](const SpeakerEvent& e) { log.add(e); }, desktop);
    watcher->start();
    // The first switch write shows the watcher has started, before the walk begins.
    for (int i = 0; i < 6000 && desktop->sets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well into the walk
    const auto began = std::chrono::steady_clock::now();
    watcher->stop();
    // Two seconds' grace, with room for a busy machine, and well short of the rest of the scan.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
    // The switch is still turned back off even though the scan was abandoned.
    EXPECT_EQ(desktop->sets(), (std::vector<Set>{{1, "AXManualAccessibility", true}, {1, "AXManualAccessibility", false}}));
    // Nothing was reported before the stop, so there is no event at all, not even a closing one.
    EXPECT_TRUE(log.waitFor(1, std::chrono::milliseconds(100)).empty());
}

// Without trust, toFile returns null and creates no file. create still returns a watcher, but it
// reads no element and sends no event.
TEST(ActiveSpeakerWatcher, WithoutTrustNothingIsReadOrWritten) {
    auto desktop = test::fixtureDesktop("zoom.json");
    desktop->setTrusted(false);
    test::TempDir dir;
    EXPECT_EQ(ActiveSpeakerWatcher::toFile(dir.path(), std::chrono::system_clock::now(), desktop), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "speakers.jsonl"));

    EventLog log;
    auto watcher = ActiveSpeakerWatcher::create(std::chrono::system_clock::now(), defaultReaders(),
                                                [&](const SpeakerEvent& e) { log.add(e); }, desktop);
    watcher->start();
    EXPECT_TRUE(log.waitFor(1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(desktop->element("meeting")->reads(), 0);
    watcher->stop();

    // Trusted, but the folder cannot take the file.
    desktop->setTrusted(true);
    // A folder that does not exist makes toFile return null.
    EXPECT_EQ(ActiveSpeakerWatcher::toFile(dir / "missing", std::chrono::system_clock::now(), desktop), nullptr);
}

}  // namespace
}  // namespace quillet
