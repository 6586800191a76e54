/*
 * Drives SpeakerManager through table-driven cases. They cover distance and duration rules for
 * assigning embeddings, rejection of invalid embeddings and durations, known-speaker loading modes
 * and ID numbering, maintenance operations and their log messages, merging, removal, segment
 * moves, inactivity spans, global statistics and a JSON round trip. Log text is captured per step
 * with LogCapture and matched by substring. Embeddings are built as unit vectors at a chosen
 * cosine distance from an axis, so each threshold comparison has a known outcome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "LogCapture.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Vocalith/Speaker/SpeakerManager.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

using namespace vocalith;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;
using Mode = SpeakerInitializationMode;

// A unit vector at cosine distance d from axis `from`, turned towards axis `to`.
std::vector<float> atDistance(float d, size_t from = 0, size_t to = 1) {
    // Worked example: d = 0.1 gives c = 0.9 on `from` and √(1 − 0.81) ≈ 0.436 on `to`. The vector
    // has unit length and a dot product of c with axis `from`, so its cosine distance from that
    // axis is d.
    std::vector<float> v(SpeakerManager::embeddingSize, 0.0f);
    const float c = 1.0f - d;
    v[from] = c;
    // std::max keeps the square root's argument non-negative when |c| exceeds 1, which happens for
    // d below 0 or above 2.
    v[to] = std::sqrt(std::max(0.0f, 1.0f - c * c));
    return v;
}

// Distance 0 puts all the weight on axis i. The second index is unused, and the modulo keeps it in
// range.
std::vector<float> axis(size_t i) { return atDistance(0.0f, i, (i + 1) % 256); }

SpeakerManager makeManager() { return SpeakerManager(0.65f, 0.45f, 1.0f, 2.0f); }

// Builds a stored speaker with 10 s of speech and the name "Name <id>", pointing along the given
// axis.
Speaker known(const std::string& id, size_t direction, bool permanent = false) {
    return Speaker(id, "Name " + id, axis(direction), 10.0f, std::nullopt, std::nullopt, permanent);
}

bool contains(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

}  // namespace

TEST(SpeakerManager, AssignmentRuleTable) {
    const struct {
        const char* what;
        std::vector<float> embedding;
        float duration;
        std::optional<std::string> expectedId;
        int64_t updateCount;  // of speaker 1 afterwards
        size_t history;       // of speaker 1 afterwards
        float duration1;      // of speaker 1 afterwards
        const char* log;
    } cases[] = {
        {"close: records and blends, however short", atDistance(0.1f), 0.3f, "1", 2, 2, 2.3f, ""},
        {"between the thresholds: only the duration", atDistance(0.5f), 0.3f, "1", 1, 1, 2.3f, ""},
        {"far and long enough: a new speaker", atDistance(0.9f), 2.0f, "2", 1, 1, 2.0f, "Created new speaker 2 (distance to closest: 0.9"},
        {"far and too short", atDistance(0.9f), 0.5f, std::nullopt, 1, 1, 2.0f, "Audio segment too short (0.5s) to create new speaker"},
        {"wrong length", std::vector<float>(192, 1.0f), 5.0f, std::nullopt, 1, 1, 2.0f, "Invalid embedding size: 192"},
        {"not finite", [] { auto v = axis(0); v[3] = std::nanf(""); return v; }(), 5.0f, std::nullopt, 1, 1, 2.0f,
         "Embedding contains NaN or Inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = makeManager();
        LogCapture first;
        // Speaker 1 comes from an empty database, so the logged distance to the closest speaker is
        // inf.
        const auto created = manager.assignSpeaker(axis(0), 2.0f);
        EXPECT_TRUE(contains(first.finish(), "Created new speaker 1 (distance to closest: inf)"));
        ASSERT_TRUE(created.has_value());
        EXPECT_EQ(created->name, "Speaker 1");

        LogCapture capture;
        // "Custom" is passed but never becomes a name; new speakers are still named "Speaker
        // <id>".
        const auto assigned = manager.assignSpeaker(c.embedding, c.duration, 1.0f, std::nullopt, "Custom");
        const std::string log = capture.finish();
        ASSERT_EQ(assigned.has_value(), c.expectedId.has_value());
        if (assigned) {
            EXPECT_EQ(assigned->id, *c.expectedId);
            EXPECT_EQ(assigned->name, "Speaker " + *c.expectedId) << "newName never names a speaker";
        }
        const auto one = manager.getSpeaker("1");
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->updateCount, c.updateCount);
        EXPECT_EQ(one->rawEmbeddings.size(), c.history);
        // Speaker 1 starts with 2 s, so any match leaves 2.3 s. The far, invalid and too-short
        // cases leave 2.0 s.
        EXPECT_FLOAT_EQ(one->duration, c.duration1);
        // An empty expected log string means the row checks no log line.
        if (*c.log) {
            EXPECT_TRUE(contains(log, c.log)) << log;
        }
    }
}

TEST(SpeakerManager, NonFiniteSpeechDurationsNeverReachTheDatabase) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    auto manager = makeManager();
    manager.assignSpeaker(axis(0), 2.0f);
    // A blended update, a duration-only update and a new speaker.
    for (const auto& embedding : {atDistance(0.1f), atDistance(0.5f), axis(7)}) {
        for (float duration : {nan, inf, -inf}) {
            LogCapture capture;
            EXPECT_FALSE(manager.assignSpeaker(embedding, duration).has_value()) << duration;
            EXPECT_TRUE(contains(capture.finish(), "Invalid speech duration: "));
        }
    }
    // None of the nine calls may add a speaker or change speaker 1's duration or update count.
    EXPECT_EQ(manager.speakerCount(), 1);
    EXPECT_EQ(manager.getSpeaker("1")->duration, 2.0f);
    EXPECT_EQ(manager.getSpeaker("1")->updateCount, 1);
}

TEST(SpeakerManager, ThresholdIsStrictForAssignmentButNotForSearch) {
    auto manager = makeManager();
    manager.assignSpeaker(axis(0), 2.0f);
    // The query is normalised and its distance measured with the same utility, so `exact` is the
    // distance the manager itself will compute.
    const auto query = VDSPOperations::l2Normalize(atDistance(0.3f));
    const float exact = SpeakerUtilities::cosineDistance(query, manager.getSpeaker("1")->currentEmbedding);

    // Search accepts a distance equal to the threshold.
    const auto found = manager.findSpeaker(query, exact);
    ASSERT_TRUE(found.id.has_value());
    EXPECT_EQ(*found.id, "1");
    EXPECT_EQ(found.distance, exact);
    ASSERT_EQ(manager.findMatchingSpeakers(query, exact).size(), 1u);

    // Assignment does not accept a distance equal to the threshold, so the same query opens
    // speaker 2.
    const auto assigned = manager.assignSpeaker(query, 2.0f, 1.0f, exact);
    ASSERT_TRUE(assigned.has_value());
    EXPECT_EQ(assigned->id, "2") << "a distance equal to the threshold opens a new speaker";

    // A miss reports infinity as the distance, not the distance of the nearest speaker.
    const auto missed = manager.findSpeaker(axis(7), 0.5f);
    EXPECT_FALSE(missed.id.has_value());
    EXPECT_EQ(missed.distance, std::numeric_limits<float>::infinity());

    // Threshold 0.1 forces a new speaker. From axis 0, speaker 1 is at 0, speaker 3 at 0.2 and
    // speaker 2 at 0.3.
    manager.assignSpeaker(atDistance(0.2f, 0, 2), 2.0f, 1.0f, 0.1f);  // speaker 3, nearer to 1 than 2 is
    // Threshold 2.0 covers every cosine distance, so all three match, sorted by ascending
    // distance.
    const auto matches = manager.findMatchingSpeakers(axis(0), 2.0f);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].id, "1");
    EXPECT_EQ(matches[1].id, "3");
    EXPECT_EQ(matches[2].id, "2");
    // findSpeakers returns the matching IDs in ID order.
    EXPECT_EQ(manager.findSpeakers([](const Speaker& s) { return s.id != "2"; }), (std::vector<std::string>{"1", "3"}));
}

TEST(SpeakerManager, KnownSpeakerModes) {
    const struct {
        Mode mode;
        bool storedPermanent, preserve;
        const char* log;
        const char* nameAfter;  // of the stored speaker 4
        size_t historyAfter;
    } cases[] = {
        {Mode::skip, false, true, "Speaker 4 is already initialized. Skipping new speaker.", "Old", 1},
        {Mode::skip, true, true, "Speaker 4 is already initialized. Skipping new speaker.", "Old", 1},
        {Mode::overwrite, false, true, "Speaker 4 is already initialized. Overwriting old speaker.", "New", 0},
        {Mode::overwrite, true, true, "Failed to overwrite Speaker 4 because it is permanent. Skipping", "Old", 1},
        {Mode::overwrite, true, false, "Speaker 4 is already initialized. Overwriting old speaker.", "New", 0},
        {Mode::merge, false, true, "Speaker 4 is already initialized. Merging with old speaker.", "New", 1},
        {Mode::merge, true, true,
         "Failed to merge Speaker 4 into Speaker 4 because the existing speaker is permanent. Skipping", "Old", 1},
        {Mode::reset, true, true, "Failed to overwrite Speaker 4 because it is permanent. Skipping", "Old", 1},
        {Mode::reset, false, true, "Initialized known speaker: 4 with 0 raw embeddings", "New", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.log) + " / mode " + std::to_string(static_cast<int>(c.mode)));
        auto manager = makeManager();
        // The stored speaker has one raw embedding, so historyAfter shows whether its history
        // survived.
        Speaker stored("4", "Old", axis(0), 5.0f, std::nullopt, std::nullopt, c.storedPermanent);
        stored.addRawEmbedding(RawEmbedding("seg", axis(0), Clock::now()));
        manager.upsertSpeaker(stored);

        LogCapture capture;
        // The last argument preserves permanent speakers. Row five clears it, which lets overwrite
        // replace a permanent speaker.
        manager.initializeKnownSpeakers({Speaker("4", "New", axis(1), 3.0f)}, c.mode, c.preserve);
        const std::string log = capture.finish();
        EXPECT_TRUE(contains(log, c.log)) << log;
        const auto after = manager.getSpeaker("4");
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->name, c.nameAfter);
        EXPECT_EQ(after->rawEmbeddings.size(), c.historyAfter);
    }
}

TEST(SpeakerManager, NumberingAfterLoadingAndReset) {
    auto manager = makeManager();
    LogCapture capture;
    // IDs 3 and 7 are numeric, so numbering continues at 8. "short" has a 2-value embedding and is
    // skipped.
    manager.initializeKnownSpeakers({known("3", 0), known("7", 1), Speaker("short", "S", {1, 0}, 1.0f)}, Mode::reset);
    const std::string log = capture.finish();
    EXPECT_TRUE(contains(log, "Skipping speaker short - invalid embedding size: 2")) << log;
    EXPECT_TRUE(contains(log, "Initialized with 2 known speakers, next ID will be: 8")) << log;
    EXPECT_EQ(manager.assignSpeaker(axis(5), 2.0f)->id, "8");

    // Loading only names starts the counter again at 1, but the numbers already stored stay taken.
    manager.assignSpeaker(axis(6), 2.0f);  // 9
    // Loading only a non-numeric ID restarts the counter at 1, even though 3, 7, 8 and 9 are
    // stored.
    manager.initializeKnownSpeakers({known("alice", 2)}, Mode::merge);
    EXPECT_EQ(manager.nextSpeakerId(), 1);
    const auto fresh = manager.assignSpeaker(axis(9), 2.0f);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->id, "1");
    // Skip mode restarts the counter too. Speaker 1 now exists, so the next free number is 2.
    manager.initializeKnownSpeakers({known("bob", 3)}, Mode::skip);
    const auto next = manager.assignSpeaker(axis(10), 2.0f);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, "2") << "1 is taken";
    EXPECT_EQ(manager.getSpeaker("3")->name, "Name 3") << "a stored speaker is never replaced by a new one";
    manager.upsertSpeaker(known("+4", 11));
    // An empty load restarts the counter again. Numbers 1 to 3 are taken and "+4" holds 4, so the
    // next new speaker is 5.
    manager.initializeKnownSpeakers({}, Mode::skip);
    const auto skipped = manager.assignSpeaker(axis(13), 2.0f);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(skipped->id, "5") << "1 to 3 are taken, and +4 holds the number 4";
    EXPECT_EQ(manager.speakerCount(), 10);
    // IDs sort as strings: '+' sorts before the digits, and the names sort after them.
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"+4", "1", "2", "3", "5", "7", "8", "9", "alice", "bob"}));

    manager.makeSpeakerPermanent("2");
    manager.makeSpeakerPermanent("5");
    manager.makeSpeakerPermanent("alice");
    EXPECT_EQ(manager.permanentSpeakerIds(), (std::vector<std::string>{"2", "5", "alice"}));
    // reset(true) keeps only permanent speakers and continues after the largest kept number: 5 + 1
    // = 6.
    manager.reset(true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2", "5", "alice"}));
    EXPECT_EQ(manager.nextSpeakerId(), 6);
    manager.reset();
    EXPECT_EQ(manager.speakerCount(), 0);
    EXPECT_EQ(manager.nextSpeakerId(), 1);

    // The largest number leaves none after it, and nothing overflows.
    manager.initializeKnownSpeakers({known("9223372036854775807", 0)}, Mode::reset);
    EXPECT_EQ(manager.nextSpeakerId(), INT64_MAX);
    EXPECT_FALSE(manager.assignSpeaker(axis(20), 2.0f).has_value());

    auto ordered = makeManager();
    for (const char* id : {"2", "10", "1"}) ordered.upsertSpeaker(known(id, 0));
    // The result sorts as strings, so "10" comes before "2".
    EXPECT_EQ(ordered.getCurrentSpeakerNames(), (std::vector<std::string>{"1", "10", "2"}));
}

// The steps share one manager and run in order. Later ones depend on earlier ones: speaker 12 is
// inserted, updated and later removed, and speaker 1 loses the permanence it was given.
TEST(SpeakerManager, MaintenanceMessages) {
    auto manager = makeManager();
    manager.upsertSpeaker(known("1", 0));
    manager.upsertSpeaker(known("2", 1, true));
    manager.upsertSpeaker(known("3", 2));
    const struct {
        // Each step is a callable plus a log substring; std::function lets one array hold lambdas
        // of different types.
        std::function<void(SpeakerManager&)> action;
        const char* log;
    } steps[] = {
        {[](auto& m) { m.makeSpeakerPermanent("9"); }, "Failed to mark speaker 9 as permanent (speaker not found)."},
        {[](auto& m) { m.makeSpeakerPermanent("1"); }, "Marking speaker 1 as permanent."},
        {[](auto& m) { m.revokePermanence("9"); }, "Failed to revoke permanence from speaker 9 (speaker not found)."},
        {[](auto& m) { m.revokePermanence("1"); }, "Revoking permanence from speaker 1."},
        {[](auto& m) { m.removeSpeaker("2", true); }, "Failed to remove speaker: 2 (Speaker is permanent)"},
        {[](auto& m) { m.removeSpeaker("9", true); }, "Failed to remove speaker: 9 (Speaker not found)"},
        {[](auto& m) { m.removeSpeaker("2", false); }, "Removing speaker: 2"},
        {[](auto& m) { m.upsertSpeaker("12", std::nullopt, axis(4), 1.0f); }, "Inserted new speaker: 12"},
        {[](auto& m) { m.upsertSpeaker("12", "Twelve", axis(4), 1.0f); }, "Updated existing speaker: 12"},
        {[](auto& m) { m.reassignSegment("seg", "1", "99"); }, "One or both speakers not found: from=1, to=99"},
        {[](auto& m) { m.reassignSegment("seg", "1", "3"); }, "Segment seg not found in speaker 1"},
        {[](auto& m) { m.removeSpeakers([](const Speaker& s) { return s.id == "12"; }); }, "Removing speaker 12 based on predicate"},
        {[](auto& m) { m.removeSpeakersInactive(Clock::now() + 1s, false); }, "Removing speaker 3 due to inactivity"},
        {[](auto& m) { m.reset(); }, "Speaker database reset"},
    };
    for (const auto& step : steps) {
        LogCapture capture;
        step.action(manager);
        const std::string log = capture.finish();
        EXPECT_TRUE(contains(log, step.log)) << "wanted: " << step.log << "\nlog: " << log;
    }
}

TEST(SpeakerManager, MergingSpeakers) {
    auto manager = makeManager();
    Speaker source("1", "One", axis(0), 4.0f, std::nullopt, std::nullopt, true);
    source.addRawEmbedding(RawEmbedding("s1", axis(0), Clock::now()));
    source.updateCount = 5;
    manager.upsertSpeaker(source);
    manager.upsertSpeaker(known("2", 1));

    // The last argument keeps a permanent source. Speaker 1 stays, and the merge is skipped.
    manager.mergeSpeaker("1", "2", "Both", true);
    EXPECT_TRUE(manager.hasSpeaker("1")) << "a permanent source stays when asked to stop";
    // Merging into itself and merging into a missing target both leave the database unchanged.
    manager.mergeSpeaker("1", "1", std::nullopt, false);
    manager.mergeSpeaker("1", "9", std::nullopt, false);
    EXPECT_EQ(manager.speakerCount(), 2);

    // Duration adds up to 4 + 10 = 14 s. The update count rises to 6, the one raw embedding moves
    // over, and the target's non-permanent state wins.
    manager.mergeSpeaker("1", "2", "Both", false);
    EXPECT_FALSE(manager.hasSpeaker("1"));
    const auto merged = manager.getSpeaker("2");
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->name, "Both");
    EXPECT_FLOAT_EQ(merged->duration, 14.0f);
    EXPECT_EQ(merged->updateCount, 6);
    EXPECT_EQ(merged->rawEmbeddings.size(), 1u);
    EXPECT_FALSE(merged->isPermanent);
}

// b lies 0.1 from a and c lies far from both. With threshold 0.3 only the a–b pair qualifies, and
// the pair's first member is the one merged away.
TEST(SpeakerManager, MergeablePairsNeverMergeAPermanentSpeakerAway) {
    const struct {
        bool firstPermanent, secondPermanent, exclude;
        std::vector<SpeakerManager::MergeablePair> expected;
    } cases[] = {
        {false, false, true, {{"b", "a"}}},
        {false, true, true, {{"a", "b"}}},
        {true, false, true, {{"b", "a"}}},
        {true, true, true, {}},
        {true, true, false, {{"b", "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstPermanent) + std::to_string(c.secondPermanent) + std::to_string(c.exclude));
        auto manager = makeManager();
        manager.upsertSpeaker(Speaker("a", "A", axis(0), 1.0f, std::nullopt, std::nullopt, c.firstPermanent));
        manager.upsertSpeaker(Speaker("b", "B", atDistance(0.1f), 1.0f, std::nullopt, std::nullopt, c.secondPermanent));
        manager.upsertSpeaker(Speaker("c", "C", axis(5), 1.0f));  // far from both
        LogCapture capture;
        EXPECT_EQ(manager.findMergeablePairs(0.3f, c.exclude), c.expected);
        if (c.firstPermanent && c.secondPermanent && c.exclude) {
            EXPECT_TRUE(contains(capture.finish(), "findMergeablePairs: Skipping a and b as both are permanent"));
        }
    }
    // With default arguments, an empty manager yields no pairs.
    EXPECT_TRUE(makeManager().findMergeablePairs().empty());
}

TEST(SpeakerManager, RemovalUpsertAndSegmentMoves) {
    auto manager = makeManager();
    manager.upsertSpeaker(known("1", 0));
    manager.upsertSpeaker(known("2", 1, true));
    // Only the non-permanent speaker is removed; the flag protects speaker 2.
    manager.removeSpeakersInactive(0.0, true);
    EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"2"}));
    manager.removeSpeakersInactive(std::numeric_limits<double>::infinity(), false);
    EXPECT_EQ(manager.speakerCount(), 1) << "an endless span removes nothing";
    manager.removeSpeakers([](const Speaker&) { return true; });
    EXPECT_EQ(manager.speakerCount(), 1);
    // Passing false lets the predicate remove the permanent speaker too.
    manager.removeSpeakers([](const Speaker&) { return true; }, false);
    EXPECT_EQ(manager.speakerCount(), 0);

    // Insert raises the counter; an update leaves it, normalises the embedding and never drops permanence.
    const auto created = Clock::now() - 1h;
    // The name defaults to the ID. Inserting ID 12 moves the counter to 12 + 1 = 13.
    manager.upsertSpeaker("12", std::nullopt, {3, 4}, 2.0f, {}, 4, created, std::nullopt, true);
    EXPECT_EQ(manager.nextSpeakerId(), 13);
    auto stored = manager.getSpeaker("12");
    EXPECT_EQ(stored->name, "12");
    EXPECT_EQ(stored->createdAt, created);
    EXPECT_EQ(stored->updateCount, 4);
    // The update normalises {0, 5} to {0, 1}, takes the new update count of 9, and keeps the
    // original name, creation time and permanence.
    manager.upsertSpeaker("12", std::nullopt, {0, 5}, 3.0f, {}, 9, Clock::now(), std::nullopt, false);
    stored = manager.getSpeaker("12");
    EXPECT_EQ(manager.nextSpeakerId(), 13);
    EXPECT_EQ(stored->currentEmbedding, (std::vector<float>{0, 1}));
    EXPECT_TRUE(stored->isPermanent);
    EXPECT_EQ(stored->name, "12");
    EXPECT_EQ(stored->createdAt, created);
    EXPECT_EQ(stored->updateCount, 9);
    // Inserting ID 5, which is below the counter, leaves the counter at 13.
    manager.upsertSpeaker("5", std::nullopt, axis(0), 1.0f);
    EXPECT_EQ(manager.nextSpeakerId(), 13);

    Speaker from("a", "A", axis(0));
    from.addRawEmbedding(RawEmbedding("x", axis(0), Clock::now()));
    from.addRawEmbedding(RawEmbedding("y", axis(1), Clock::now()));
    manager.upsertSpeaker(from);
    manager.upsertSpeaker(known("b", 2));
    const auto mainA = manager.getSpeaker("a")->currentEmbedding;
    const auto mainB = manager.getSpeaker("b")->currentEmbedding;

    // Moving a segment onto its own speaker reports success but duplicates nothing.
    EXPECT_TRUE(manager.reassignSegment("x", "a", "a"));
    EXPECT_EQ(manager.getSpeaker("a")->rawEmbeddings.size(), 2u) << "a move onto itself copies nothing";
    EXPECT_FALSE(manager.reassignSegment("zz", "a", "b"));
    EXPECT_TRUE(manager.reassignSegment("x", "a", "b"));
    EXPECT_EQ(manager.getSpeaker("a")->rawEmbeddings.size(), 1u);
    ASSERT_EQ(manager.getSpeaker("b")->rawEmbeddings.size(), 1u);
    EXPECT_EQ(manager.getSpeaker("b")->rawEmbeddings[0].segmentId, "x");
    // Segment moves leave both current embeddings unchanged; nothing is re-blended.
    EXPECT_EQ(manager.getSpeaker("a")->currentEmbedding, mainA);
    EXPECT_EQ(manager.getSpeaker("b")->currentEmbedding, mainB);
}

// A span counts back from now. 40 years keeps a speaker last active 35 years ago; 0 keeps only
// "new", whose last activity lies in the future. Spans far beyond what the clock can represent
// must not overflow: -1e300 and -inf remove everyone, while inf and NaN remove no one.
TEST(SpeakerManager, InactivitySpansOfAnySize) {
    const double year = 365.25 * 86400;
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        std::vector<std::string> kept;
    } cases[] = {
        {40 * year, {"new", "recent", "thirty-five"}},  // 35 years ago is within 40 years
        {10 * year, {"new", "recent"}},
        {0, {"new"}},
        {-1e300, {}},
        {inf, {"forty-five", "new", "recent", "thirty-five"}},
        {-inf, {}},
        {nan, {"forty-five", "new", "recent", "thirty-five"}},  // no instant, so nothing is earlier
    };
    const auto now = Clock::now();
    const auto yearsAgo = [&](double years) {
        // The year count becomes a double-based duration before being cast to the clock's tick
        // type.
        return now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(years * year));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        auto manager = makeManager();
        // The argument after the creation time sets the instant that the inactivity check
        // compares.
        manager.upsertSpeaker("new", std::nullopt, axis(0), 1.0f, {}, 1, std::nullopt, now + 1h);
        manager.upsertSpeaker("recent", std::nullopt, axis(1), 1.0f, {}, 1, std::nullopt, yearsAgo(1));
        manager.upsertSpeaker("thirty-five", std::nullopt, axis(2), 1.0f, {}, 1, std::nullopt, yearsAgo(35));
        manager.upsertSpeaker("forty-five", std::nullopt, axis(3), 1.0f, {}, 1, std::nullopt, yearsAgo(45));
        manager.removeSpeakersInactive(c.seconds, false);
        EXPECT_EQ(manager.speakerIds(), c.kept);
    }
}

TEST(SpeakerManager, GlobalStats) {
    auto manager = makeManager();
    // An empty database reports zero speakers and an average confidence of 0 rather than dividing
    // by zero.
    const auto empty = manager.getGlobalSpeakerStats();
    EXPECT_EQ(empty.totalSpeakers, 0);
    EXPECT_EQ(empty.averageConfidence, 0.0f);

    int i = 0;
    for (int64_t count : {20, 10, 30}) {
        ++i;
        Speaker speaker = known(std::to_string(i), static_cast<size_t>(i));
        speaker.updateCount = count;
        // Durations of 1.25, 2.5 and 3.75 s add up to 7.5 s. Only speaker 2 receives a raw
        // embedding, so one speaker has history.
        speaker.duration = 1.25f * static_cast<float>(i);
        if (i == 2) speaker.addRawEmbedding(RawEmbedding("s", axis(0), Clock::now()));
        manager.upsertSpeaker(speaker);
    }
    LogCapture capture;
    const auto stats = manager.getGlobalSpeakerStats();
    const std::string log = capture.finish();
    EXPECT_TRUE(contains(log, "Global stats - Speakers: 3, Duration: 7.5s, Avg confidence: 2.00, With history: 1")) << log;
    EXPECT_EQ(stats.totalSpeakers, 3);
    EXPECT_FLOAT_EQ(stats.totalDuration, 7.5f);
    EXPECT_EQ(stats.averageConfidence, 1.0f);
    EXPECT_EQ(stats.speakersWithHistory, 1);
}

TEST(SpeakerManager, DatabaseSurvivesAJsonRoundTrip) {
    auto manager = makeManager();
    // The second embedding is only 0.1 away and blends into speaker 1. The database therefore
    // holds speakers 1 and 2, and speaker 2 is made permanent.
    manager.assignSpeaker(axis(0), 3.0f);
    manager.assignSpeaker(atDistance(0.1f), 2.0f);
    manager.assignSpeaker(axis(9), 4.0f);
    manager.makeSpeakerPermanent("2");

    auto saved = nlohmann::ordered_json::array();
    // The array is dumped to text and parsed again, so the round trip goes through real JSON text
    // and not only in-memory objects.
    for (const auto& speaker : manager.getSpeakerList()) saved.push_back(encodeSpeaker(speaker));
    std::vector<Speaker> loaded;
    for (const auto& item : nlohmann::ordered_json::parse(saved.dump())) loaded.push_back(decodeSpeaker(item));

    auto restored = makeManager();
    // Reset mode loads the decoded speakers as the whole database, permanence included.
    restored.initializeKnownSpeakers(loaded, Mode::reset);
    ASSERT_EQ(restored.speakerIds(), manager.speakerIds());
    EXPECT_EQ(restored.permanentSpeakerIds(), (std::vector<std::string>{"2"}));
    for (const auto& original : manager.getSpeakerList()) {
        const auto copy = restored.getSpeaker(original.id);
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(copy->name, original.name);
        EXPECT_EQ(copy->currentEmbedding, original.currentEmbedding);
        EXPECT_EQ(copy->duration, original.duration);
        EXPECT_EQ(copy->updateCount, original.updateCount);
        EXPECT_EQ(copy->rawEmbeddings.size(), original.rawEmbeddings.size());
    }
    // The restored database attributes the same voice to the same speaker and numbers on after it.
    EXPECT_EQ(restored.assignSpeaker(atDistance(0.05f), 2.0f)->id, "1");
    EXPECT_EQ(restored.assignSpeaker(axis(30), 2.0f)->id, "3");
}
