/*
 * Tests the stateless SpeakerUtilities helpers: cosine distance and embedding validation with
 * their log messages, the assignment rule table under two presets, nearest-speaker search,
 * creation gating, the weighted blend, bounded raw-embedding lists, segment updates and merges.
 * Each helper takes plain vectors or lists and returns a value, an optional or a variant, so tests
 * compare results directly. LogCapture gathers log output between its construction and finish(),
 * letting tests search for the failure messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "LogCapture.hpp"
#include "Vocalith/Speaker/SpeakerUtilities.hpp"

using namespace vocalith;
using namespace std::chrono_literals;
using U = SpeakerUtilities;

namespace {

using Clock = std::chrono::system_clock;
// Rejected inputs are expected to yield positive infinity, compared exactly.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Entry i is named prefix plus i, holds {1, i} and lies i seconds after start.
std::vector<RawEmbedding> history(int count, Clock::time_point start, const std::string& prefix) {
    std::vector<RawEmbedding> list;
    for (int i = 0; i < count; ++i) list.emplace_back(prefix + std::to_string(i), std::vector<float>{1, float(i)}, start + i * 1s);
    return list;
}

}  // namespace

TEST(SpeakerUtilities, CosineDistance) {
    const float h = std::sqrt(0.5f);
    const struct {
        std::vector<float> a, b;
        float expected;
        const char* message;  // logged, or empty
    } cases[] = {
        {{1, 0}, {1, 0}, 0.0f, ""},
        {{1, 0}, {-1, 0}, 2.0f, ""},
        {{1, 0}, {0, 1}, 1.0f, ""},
        {{3, 0}, {h, h}, 1.0f - h, ""},  // not unit length: the product is divided by both norms
        {{}, {}, kInf, "Invalid embeddings: a.count=0, b.count=0"},
        {{1, 0}, {1, 0, 0}, kInf, "Invalid embeddings: a.count=2, b.count=3"},
        {{0, 0}, {1, 0}, kInf, "Zero magnitude embedding detected"},
        {{std::nanf(""), 1}, {1, 0}, kInf, "Zero magnitude embedding detected"},
        {{kInf, 1}, {1, 0}, kInf, ""},
    };
    // Infinite expectations are checked with equality because the difference of two infinities is
    // NaN and EXPECT_NEAR would fail; finite ones must match within 1e-6.
    for (const auto& c : cases) {
        LogCapture capture;
        const float distance = U::cosineDistance(c.a, c.b);
        const std::string log = capture.finish();
        if (std::isinf(c.expected)) {
            EXPECT_EQ(distance, kInf);
        } else {
            EXPECT_NEAR(distance, c.expected, 1e-6f);
        }
        // An empty message has '\0' as its first character, which skips the log check, so the
        // {kInf, 1} row only demands infinity.
        if (*c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }

    // Energies within 0.001 of 1 take the raw dot product: 1.0005 and 0.9995 are not divided.
    const std::vector<float> a{std::sqrt(1.0005f), 0}, b{std::sqrt(0.9995f), 0};
    EXPECT_NEAR(U::cosineDistance(a, b), 1.0f - a[0] * b[0], 1e-7f);
    // The product is about 0.99999988, so the distance is near 1.2e-7, well under 1e-3.
    EXPECT_LT(U::cosineDistance(a, b), 0.0f + 1e-3f);
}

TEST(SpeakerUtilities, ValidateEmbedding) {
    const struct {
        std::vector<float> embedding;
        bool valid;
        const char* message;
    } cases[] = {
        {{}, false, "Empty embedding"},
        {{0.1f, 0}, false, "Low magnitude embedding: 0.1"},
        {{0.2f, 0}, true, ""},
        {{std::nanf(""), 1}, false, "Low magnitude embedding: nan"},  // the magnitude test comes first
        {{kInf, 1}, false, "Embedding contains NaN or Inf"},
    };
    // The threshold 0.1 is passed in: a magnitude of exactly 0.1 is refused and 0.2 accepted; a
    // NaN magnitude fails the magnitude test first, while an infinite one passes it and is caught
    // by the NaN/Inf check.
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_EQ(U::validateEmbedding(c.embedding, 0.1f), c.valid);
        const std::string log = capture.finish();
        if (*c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }
}

TEST(SpeakerUtilities, AssignmentRuleTable) {
    const struct {
        float distance, duration;
        bool assign, update;
        const char* reason;
    } cases[] = {
        {0.1f, 0.5f, true, false, "Very high confidence match"},
        {0.1f, 4.0f, true, true, "Very high confidence match"},
        {0.4f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.45f, 5.0f, true, true, "Sufficient confidence and duration"},
        {0.5f, 5.0f, true, false, "Sufficient confidence and duration"},
        {0.4f, 3.9f, true, false, "Sufficient confidence and duration"},
        {0.5f, 1.0f, true, false, "Sufficient confidence and duration"},
        {0.5f, 0.5f, false, false, "Duration too short"},
        {0.65f, 5.0f, false, false, "Distance too far"},
        {0.7f, 5.0f, false, false, "Distance too far"},
        {std::nanf(""), 5.0f, false, false, "Distance too far"},
    };
    // Under current(), 0.1 assigns at any duration but updates only from 4 s; at 5 s, 0.45 updates
    // while 0.5 only assigns; 3.9 s is too short to update; 0.5 assigns at 1.0 s but not at 0.5 s;
    // 0.65 is too far, and NaN also ends in "Distance too far".
    for (const auto& c : cases) {
        const auto decision = U::shouldAssignSpeaker(c.distance, c.duration, U::AssignmentConfig::current());
        EXPECT_EQ(decision.shouldAssign, c.assign) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.shouldUpdate, c.update) << c.distance << " " << c.duration;
        EXPECT_EQ(decision.reason, c.reason) << c.distance << " " << c.duration;
        // A NaN confidence equals nothing, so confidence is checked only for real distances.
        if (!std::isnan(c.distance)) {
            EXPECT_FLOAT_EQ(decision.confidence, 1.0f - c.distance);
        }
    }
    // The tighter preset turns a macOS assignment into a rejection.
    EXPECT_FALSE(U::shouldAssignSpeaker(0.6f, 5.0f, U::AssignmentConfig::iOS()).shouldAssign);
}

TEST(SpeakerUtilities, ClosestSpeakerAndCreation) {
    const std::vector<Speaker> candidates{Speaker("a", "A", {1, 0}), Speaker("b", "B", {0, 1}), Speaker("c", "C", {0, 1}),
                                          Speaker("d", "D", {0, 0})};
    // {0.1, 1} is equally close to b and c, which share {0, 1}; d has zero magnitude, so its
    // distance is infinite and it can never win.
    const auto closest = U::findClosestSpeaker({0.1f, 1}, candidates);
    ASSERT_TRUE(closest.speaker.has_value());
    EXPECT_EQ(closest.speaker->id, "b") << "ties keep the earlier candidate";
    const auto none = U::findClosestSpeaker({1, 0}, {});
    EXPECT_FALSE(none.speaker.has_value());
    EXPECT_EQ(none.distance, kInf);
    // A 3-long query matches no 2-long speaker: every distance is infinite and no speaker is
    // returned.
    EXPECT_FALSE(U::findClosestSpeaker({1, 0, 0}, candidates).speaker.has_value());

    const auto tooShort = U::validateSpeakerCreation("1", std::nullopt, 3.0f, {1, 0});
    ASSERT_TRUE(std::holds_alternative<U::SpeakerCreationFailure>(tooShort));
    // The reason formats both durations with one decimal.
    EXPECT_EQ(std::get<U::SpeakerCreationFailure>(tooShort).reason, "Duration 3.0 < minimum 4.0");
    const auto quiet = U::validateSpeakerCreation("1", std::nullopt, 5.0f, {0.01f, 0});
    ASSERT_TRUE(std::holds_alternative<U::SpeakerCreationFailure>(quiet));
    EXPECT_EQ(std::get<U::SpeakerCreationFailure>(quiet).reason, "Invalid embedding: failed quality checks");
    // A NaN duration is refused as well, with no reason text checked.
    EXPECT_TRUE(std::holds_alternative<U::SpeakerCreationFailure>(
        U::validateSpeakerCreation("1", std::nullopt, std::nanf(""), {1, 0})));

    const auto created = U::createSpeaker("4", std::nullopt, 5.0f, {3, 4});
    ASSERT_TRUE(created.has_value());
    // A missing name becomes "Speaker " followed by the id; the stored vector is {3, 4} divided by
    // 5, compared exactly.
    EXPECT_EQ(created->name, "Speaker 4");
    EXPECT_EQ(created->currentEmbedding, (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(created->updateCount, 1);
    EXPECT_FALSE(created->isPermanent);

    LogCapture capture;
    EXPECT_FALSE(U::createSpeaker("5", "Ann", 1.0f, {1, 0}).has_value());
    // createSpeaker reports failure as an empty optional and logs the same reason text
    // validateSpeakerCreation gives.
    EXPECT_NE(capture.finish().find("Failed to create speaker: Duration 1.0 < minimum 4.0"), std::string::npos);
}

TEST(SpeakerUtilities, EmbeddingUpdatesAndHistories) {
    const auto blended = U::updateEmbedding({2, 0}, {0, 3}, 0.9f);
    ASSERT_TRUE(blended.has_value());
    // Both inputs are normalised first, to {1, 0} and {0, 1}; the first gets weight 0.9 and the
    // second 0.1, so {0.9, 0.1} is divided by sqrt(0.82).
    const float norm = std::sqrt(0.81f + 0.01f);
    EXPECT_NEAR((*blended)[0], 0.9f / norm, 1e-6f);
    EXPECT_NEAR((*blended)[1], 0.1f / norm, 1e-6f);
    // Empty, length-mismatched or low-magnitude new embeddings give no result.
    EXPECT_FALSE(U::updateEmbedding({}, {1}, 0.9f).has_value());
    EXPECT_FALSE(U::updateEmbedding({1, 0}, {1}, 0.9f).has_value());
    EXPECT_FALSE(U::updateEmbedding({1, 0}, {0.05f, 0}, 0.9f).has_value());

    const auto t0 = Clock::now() - 1h;
    std::vector<RawEmbedding> list;
    std::vector<bool> recalculations;
    for (int i = 0; i < 3; ++i) {
        // With capacity 3, a recalculation is reported only once the list holds three entries, and
        // {2, 0} is stored normalised as {1, 0}.
        const auto added = U::addRawEmbedding(list, "s" + std::to_string(i), {2, 0}, t0 + i * 1s, 3);
        ASSERT_TRUE(added.has_value());
        list = added->updated;
        recalculations.push_back(added->shouldRecalculate);
    }
    EXPECT_EQ(recalculations, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(list[0].embedding, (std::vector<float>{1, 0}));
    // A fourth entry into a full list of three drops s0.
    const auto full = U::addRawEmbedding(list, "s3", {2, 0}, t0 + 3s, 3);
    ASSERT_TRUE(full.has_value());
    ASSERT_EQ(full->updated.size(), 3u);
    EXPECT_EQ(full->updated.front().segmentId, "s1");
    LogCapture capture;
    // A zero vector is refused, with a log naming the segment.
    EXPECT_FALSE(U::addRawEmbedding(list, "bad", {0, 0}, t0, 3).has_value());
    EXPECT_NE(capture.finish().find("Invalid embedding for segment bad"), std::string::npos);

    // A full list gives up its first entry, whatever the timestamps say.
    std::vector<RawEmbedding> unordered{{"late", {1, 0}, t0 + 5s}, {"x", {1, 0}, t0 + 1s}, {"y", {1, 0}, t0 + 2s}};
    const auto shifted = U::addRawEmbedding(unordered, "new", {2, 0}, t0 + 6s, 3);
    ASSERT_TRUE(shifted.has_value());
    std::vector<std::string> kept;
    for (const auto& e : shifted->updated) kept.push_back(e.segmentId);
    EXPECT_EQ(kept, (std::vector<std::string>{"x", "y", "new"}));

    // Removal returns the entry and asks for a recalculation; an unknown id leaves the size
    // unchanged and reports neither.
    const auto removed = U::removeRawEmbedding(list, "s1");
    EXPECT_EQ(removed.updated.size(), 2u);
    ASSERT_TRUE(removed.removed.has_value());
    EXPECT_EQ(removed.removed->segmentId, "s1");
    EXPECT_TRUE(removed.shouldRecalculate);
    const auto missing = U::removeRawEmbedding(list, "zz");
    EXPECT_EQ(missing.updated.size(), 3u);
    EXPECT_FALSE(missing.removed.has_value() || missing.shouldRecalculate);

    // A 0.5 s segment and a zero vector each return nothing under the default trailing arguments.
    EXPECT_FALSE(U::updateSpeakerWithSegment({1, 0}, list, 2.0f, {0, 1}, 0.5f, "short").has_value());
    EXPECT_FALSE(U::updateSpeakerWithSegment({1, 0}, list, 2.0f, {0, 0}, 2.0f, "quiet").has_value());
    // Success appends the segment normalised to {0, 1}, adds 1.5 s to the 2 s total and pulls the
    // main toward it while {1, 0} still dominates.
    const auto update = U::updateSpeakerWithSegment({1, 0}, list, 2.0f, {0, 4}, 1.5f, "seg", 0.9f, 1.0f);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->updatedRawEmbeddings.size(), 4u);
    EXPECT_EQ(update->updatedRawEmbeddings.back().embedding, (std::vector<float>{0, 1}));
    EXPECT_FLOAT_EQ(update->updatedDuration, 3.5f);
    EXPECT_TRUE(update->shouldRecalculate);
    ASSERT_TRUE(update->updatedMainEmbedding.has_value());
    EXPECT_GT((*update->updatedMainEmbedding)[0], (*update->updatedMainEmbedding)[1]);
}

TEST(SpeakerUtilities, MergeOverCapacityKeepsTheNewestNewestFirst) {
    const auto t0 = Clock::now() - 1h;
    const auto first = history(3, t0, "a");          // a0..a2 at 0..2 s
    const auto second = history(3, t0 + 500ms, "b");  // b0..b2 at 0.5..2.5 s
    // Capacity 4 of 6 keeps the four newest by timestamp, newest first: b2 at 2.5 s, a2 at 2 s, b1
    // at 1.5 s, a1 at 1 s; the durations add to 3.
    const auto merged = U::mergeSpeakers(first, 1.0f, second, 2.0f, 4);
    std::vector<std::string> ids;
    for (const auto& e : merged.mergedRaw) ids.push_back(e.segmentId);
    EXPECT_EQ(ids, (std::vector<std::string>{"b2", "a2", "b1", "a1"}));
    EXPECT_FLOAT_EQ(merged.mergedDuration, 3.0f);
    ASSERT_TRUE(merged.newMainEmbedding.has_value());

    // Under capacity the combined order stays as it is.
    const auto small = U::mergeSpeakers(second, 0, first, 0, 50);
    // With room for all six, the list passed first leads, so b0 comes before any a entry.
    EXPECT_EQ(small.mergedRaw.front().segmentId, "b0");
    EXPECT_EQ(small.mergedRaw.size(), 6u);

    // Capacity 0 keeps nothing, so there is nothing to average into a main embedding.
    const auto none = U::mergeSpeakers(first, 1.0f, second, 2.0f, 0);
    EXPECT_TRUE(none.mergedRaw.empty());
    EXPECT_FALSE(none.newMainEmbedding.has_value());

    EXPECT_FALSE(U::averageEmbeddings({}).has_value());
    EXPECT_FALSE(U::averageEmbeddings({{}, {1}}).has_value());
    // An empty first entry gives no average; otherwise the 3-long entry is skipped for differing
    // from the first length, and {2, 0} with {0, 2} points along {1, 1}, normalised to {h, h}.
    EXPECT_EQ(U::averageEmbeddings({{2, 0}, {1, 1, 1}, {0, 2}}), (std::optional<std::vector<float>>{{std::sqrt(0.5f), std::sqrt(0.5f)}}));
}
