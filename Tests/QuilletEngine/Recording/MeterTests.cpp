/*
 * Checks speech detection, per-tick metering and the JSON lines for recorder events. A
 * SpeechTracker is fed a level and a time in ms: it opens an interval when the level reaches its
 * threshold and closes it once quiet has lasted longer than its hangover. Meter::tick reads each
 * TrackWriter's level since the previous tick and feeds the two trackers. It then prints any
 * closed interval before that tick's levels line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <map>

#include "QuilletEngine/ClockedTrack.hpp"
#include "QuilletEngine/Meter.hpp"
#include "QuilletEngine/RecorderEvents.hpp"
#include "QuilletEngine/SpeechTracker.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

using Interval = SpeechTracker::Interval;

TEST(SpeechTracker, ThresholdStartAndHangover) {
    // The threshold is inclusive: a level of exactly 0.012 opens speech, while 0.0119 does not.
    SpeechTracker exact(0.012f, 600);
    exact.update(0.012f, 100);
    EXPECT_TRUE(exact.inSpeech());
    SpeechTracker below(0.012f, 600);
    below.update(0.0119f, 100);
    EXPECT_FALSE(below.inSpeech());

    // Loud from 250 ms to 2000 ms, then quiet: open through 2600 ms, closed as [150, 2000] at 2700.
    SpeechTracker tracker(0.012f, 600);
    std::map<std::int64_t, std::optional<Interval>> closed;
    std::vector<std::int64_t> times = {250};
    // Ticks run every 100 ms. The interval starts one tick before the first loud one (250 gives
    // 150). It stays open while the gap since the last loud tick at 2000 is at most 600 ms, so
    // 2600 is still open and 2700 closes it.
    for (std::int64_t t = 300; t <= 2800; t += 100) times.push_back(t);
    for (const std::int64_t t : times) {
        closed[t] = tracker.update(t <= 2000 ? 0.5f : 0.001f, t);
        if (t <= 2600) {
            EXPECT_TRUE(tracker.inSpeech()) << t;
            EXPECT_FALSE(closed[t].has_value()) << t;
        }
    }
    EXPECT_FALSE(tracker.inSpeech());
    ASSERT_TRUE(closed[2700].has_value());
    EXPECT_EQ(*closed[2700], (Interval{150, 2000}));
    EXPECT_EQ(tracker.intervals(), (std::vector<Interval>{{150, 2000}}));

    // A loud tick within the hangover continues the interval; the first at 100 ms starts at 0.
    SpeechTracker resumed(0.012f, 600);
    resumed.update(0.5f, 100);
    resumed.update(0.0f, 500);
    // At 500 the gap is only 400 ms, so the loud tick at 700 extends the same interval; at 1400
    // the gap is 700 ms, which closes it at 700.
    resumed.update(0.5f, 700);
    resumed.update(0.0f, 1400);
    EXPECT_EQ(resumed.intervals(), (std::vector<Interval>{{0, 700}}));
}

TEST(SpeechTracker, CloseExtendsAnOpenIntervalButNotPastTheEnd) {
    const std::vector<std::pair<std::int64_t, Interval>> cases = {
        {2300, {900, 2300}},  // ends 300 ms after the last loud tick
        {2650, {900, 2600}},  // 650 ms after: the hangover caps it
    };
    for (const auto& [end, expected] : cases) {
        SpeechTracker tracker(0.012f, 600);
        tracker.update(0.5f, 1000);
        tracker.update(0.5f, 2000);
        // An open interval is closed at the given end, but never later than the last loud tick
        // plus the hangover: 2000 + 600 = 2600.
        tracker.close(end);
        EXPECT_EQ(tracker.intervals(), (std::vector<Interval>{expected})) << end;
        EXPECT_FALSE(tracker.inSpeech());
    }
    SpeechTracker quiet(0.012f, 600);
    // A tracker that never heard speech records no interval when closed.
    quiet.close(5000);
    EXPECT_TRUE(quiet.intervals().empty());
}

TEST(Meter, TickPrintsSpeechBeforeLevelsAndResetsTheSums) {
    test::TempDir dir("meter");
    TrackWriter mic("mic", dir.path());
    TrackWriter system("system", dir.path());
    ClockedTrack micTrack(mic, 0);
    // Captured audio at RMS 0.1 plus padding, which must not count.
    std::vector<float> loud(1600);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.1f : -0.1f;
    // The level is the RMS of the captured samples alone: alternating ±0.1 gives exactly 0.1, and
    // the zero padding does not dilute it.
    micTrack.push(loud, 1, 16000, 0.5);  // padded by 8000 zeros first

    SpeechTracker micSpeech(0.012f, 600), systemSpeech(0.012f, 600);
    std::vector<std::string> lines;
    const auto print = [&](const auto& event) { lines.push_back(encodeJson(event)); };
    Meter::tick(mic, system, micSpeech, systemSpeech, 100, print);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"event":"levels","mic":0.1,"system":0,"micSpeech":true,"systemSpeech":false})");

    // Nothing reached either track since: both levels are 0; the interval closes after the hangover,
    // and its line comes before that tick's levels.
    lines.clear();
    // Seven ticks give seven levels lines. At 700 the gap since the loud tick at 100 is 600 ms, so
    // the interval stays open; at 800 it is 700 ms, so a mic-speech line comes just before that
    // tick's levels, making eight lines.
    for (std::int64_t t = 200; t <= 800; t += 100) Meter::tick(mic, system, micSpeech, systemSpeech, t, print);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], R"({"event":"mic-speech","interval":[0,100]})");
    EXPECT_EQ(lines[7], R"({"event":"levels","mic":0,"system":0,"micSpeech":false,"systemSpeech":false})");
}

TEST(RecorderEvents, Lines) {
    // A missing message adds no key to the line.
    EXPECT_EQ(encodeJson(SimpleEvent{"started", std::nullopt}), R"({"event":"started"})");
    EXPECT_EQ(encodeJson(SimpleEvent{"started", "system audio unavailable"}),
              R"({"event":"started","message":"system audio unavailable"})");
    EXPECT_EQ(encodeJson(MicEvent{"mic-silent", "USB Mic"}), R"({"event":"mic-silent","device":"USB Mic"})");
    // The empty systemSpeech list still prints as [], while the other empty fields add no keys.
    EXPECT_EQ(encodeJson(FinishedEvent{"/r/mic.wav", "/r/system.wav", 1234, {{0, 500}, {900, 1100}}, {}, true, {}, {}}),
              R"({"event":"finished","micPath":"/r/mic.wav","systemPath":"/r/system.wav","durationMs":1234,)"
              R"("micSpeech":[[0,500],[900,1100]],"systemSpeech":[],"systemCaptured":true})");
}

}  // namespace
}  // namespace quillet
