#include <gtest/gtest.h>

#include <map>

#include "QuilletEngine/SpeakerTracker.hpp"

namespace quillet {
namespace {

using Names = std::vector<std::string>;
using App = SpeakerTracker::RunningApp;

// A scripted system: a clock the test moves, running apps, and per-app scan results. A scan takes
// `scanSeconds` on the clock.
struct Script {
    double clock = 1000;
    double scanSeconds = 0.01;
    std::vector<App> apps;
    std::map<std::string, std::optional<Names>> calls;    // per app: the names of its call, none when no call
    std::map<std::string, std::optional<Names>> refresh;  // per app: what a refresh returns
    std::set<std::int32_t> prepared;
    std::vector<std::pair<std::string, Names>> changes;
    int scans = 0;
    int refreshes = 0;
};

class ScriptedReader final : public SpeakerReader {
public:
    ScriptedReader(std::set<std::string> ids, Script& script) : ids_(std::move(ids)), script_(script) {}
    const std::set<std::string>& bundleIDs() const override { return ids_; }
    std::vector<SpeakerNode> candidates(const std::vector<SpeakerNode>& windows, const std::string&) const override {
        return windows;
    }
    std::optional<SpeakerScan> scan(const std::vector<SpeakerNode>&, const std::string& id) const override {
        ++script_.scans;
        script_.clock += script_.scanSeconds;
        const auto call = script_.calls[id];
        if (!call) return std::nullopt;
        Script* script = &script_;
        return SpeakerScan{*call, [script, id] {
                               ++script->refreshes;
                               return script->refresh.contains(id) ? script->refresh[id] : script->calls[id];
                           }};
    }

private:
    std::set<std::string> ids_;
    Script& script_;
};

SpeakerTracker tracker(Script& s, SpeakerReaders readers = {}) {
    if (readers.empty()) {
        readers = {std::make_shared<ScriptedReader>(std::set<std::string>{"zoom"}, s),
                   std::make_shared<ScriptedReader>(std::set<std::string>{"teams"}, s)};
    }
    SpeakerTracker::World world{
        [&s] { return s.apps; },
        [](const App&) { return std::vector<SpeakerNode>{SpeakerNode(nullptr)}; },
        [&s](const App& app) { return s.prepared.insert(app.pid).second; },
        [&s] { return s.clock; },
    };
    return SpeakerTracker(std::move(readers), world,
                          [&s](const std::string& app, const Names& names) { s.changes.emplace_back(app, names); });
}

TEST(SpeakerTracker, NothingToFindWaitsAtLeastFiveSeconds) {
    Script s;
    auto t = tracker(s);
    EXPECT_DOUBLE_EQ(t.tick(), 5);
    s.apps = {{"zoom", 1}};
    s.calls["zoom"] = std::nullopt;
    s.scanSeconds = 0.5;
    EXPECT_DOUBLE_EQ(t.tick(), 1);  // first met: prepared, its tree may not be readable yet
    EXPECT_NEAR(t.tick(), 10, 1e-9);  // 20 times the scan
    EXPECT_TRUE(s.changes.empty());
}

TEST(SpeakerTracker, RefreshesBetweenScansOnTheAdaptiveSchedule) {
    Script s;
    s.apps = {{"zoom", 1}};
    s.calls["zoom"] = Names{"Bo", "Ann", "Bo"};
    s.scanSeconds = 0.5;  // trusted for 10 s, earliest rescan 2 s after a failed refresh
    auto t = tracker(s);
    EXPECT_DOUBLE_EQ(t.tick(), 0.3);
    const double found = s.clock;
    EXPECT_EQ(s.changes, (std::vector<std::pair<std::string, Names>>{{"zoom", {"Ann", "Bo"}}}));

    s.clock = found + 0.3;
    s.refresh["zoom"] = Names{"Bo", "Ann"};
    EXPECT_DOUBLE_EQ(t.tick(), 0.3);
    EXPECT_EQ(s.refreshes, 1);
    EXPECT_EQ(s.changes.size(), 1u);

    // A failed refresh before the earliest rescan waits for it; after it, a full scan runs.
    s.refresh["zoom"] = std::nullopt;
    s.clock = found + 1.5;
    EXPECT_NEAR(t.tick(), 0.5, 1e-9);
    EXPECT_EQ(s.scans, 1);
    s.clock = found + 2;
    s.calls["zoom"] = Names{};
    s.scanSeconds = 0.75;  // trusted for 15 s
    EXPECT_DOUBLE_EQ(t.tick(), 0.3);
    EXPECT_EQ(s.scans, 2);
    s.refresh.erase("zoom");
    EXPECT_EQ(s.changes.back(), (std::pair<std::string, Names>{"zoom", {}}));

    // Ten seconds after the last change the refreshes slow down; at the end of the trust, a scan.
    const double second = s.clock;
    s.clock = second + 11;
    EXPECT_DOUBLE_EQ(t.tick(), 0.6);
    EXPECT_EQ(s.scans, 2);
    s.clock = second + 15;
    t.tick();
    EXPECT_EQ(s.scans, 3);
    EXPECT_EQ(s.changes.size(), 2u);  // the empty list again is no change
}

TEST(SpeakerTracker, ScanTrustIsClampedAndAnEndedCallIsRetriedAfterOneSecond) {
    for (const auto& [seconds, trusted] : std::vector<std::pair<double, double>>{{0.001, 0.6}, {2.0, 15}}) {
        Script s;
        s.apps = {{"zoom", 1}};
        s.calls["zoom"] = Names{"Ann"};
        s.scanSeconds = seconds;
        auto t = tracker(s);
        t.tick();
        const double found = s.clock;
        s.clock = found + trusted - 0.01;
        t.tick();
        EXPECT_EQ(s.scans, 1) << seconds;
        s.clock = found + trusted;
        s.calls["zoom"] = std::nullopt;  // the call ended
        EXPECT_DOUBLE_EQ(t.tick(), 1) << seconds;
        EXPECT_EQ(s.scans, 2);
        // Forgotten: the next tick scans instead of refreshing.
        EXPECT_DOUBLE_EQ(t.tick(), std::max(5.0, 20 * seconds));
        EXPECT_EQ(s.scans, 3);
        EXPECT_EQ(s.changes.size(), 1u) << "no event when a call ends";
    }
}

TEST(SpeakerTracker, KnownCallIsTriedFirstAndAnotherAppIsAChange) {
    Script s;
    s.apps = {{"zoom", 1}, {"teams", 2}};
    s.calls["zoom"] = Names{"Ann"};
    s.calls["teams"] = Names{"Ann"};
    auto t = tracker(s);
    t.tick();
    s.apps = {{"teams", 2}, {"zoom", 1}};
    s.clock += 100;
    t.tick();
    EXPECT_EQ(s.changes, (std::vector<std::pair<std::string, Names>>{{"zoom", {"Ann"}}}));
    s.calls["zoom"] = std::nullopt;
    s.clock += 100;
    t.tick();
    EXPECT_EQ(s.changes.back(), (std::pair<std::string, Names>{"teams", {"Ann"}}));
}

TEST(SpeakerTracker, OnlyTheFirstReaderThatClaimsAnAppIsAsked) {
    Script first;
    Script second;
    first.apps = {{"zoom", 1}};
    first.calls["zoom"] = std::nullopt;
    second.calls["zoom"] = Names{"Ann"};
    auto t = tracker(first, {std::make_shared<ScriptedReader>(std::set<std::string>{"zoom"}, first),
                             std::make_shared<ScriptedReader>(std::set<std::string>{"zoom"}, second)});
    t.tick();
    EXPECT_EQ(first.scans, 1);
    EXPECT_EQ(second.scans, 0);
    EXPECT_TRUE(first.changes.empty());
}

}  // namespace
}  // namespace quillet
