/*
 * Checks the Speaker model end to end: construction defaults, the guarded blend in
 * updateMainEmbedding, the 50-entry raw-embedding history with its eviction and merging, id-based
 * equality, the mapping of string ids to integer ids for SendableSpeaker, and the JSON codec.
 * Tests build speakers directly and change them through addRawEmbedding, updateMainEmbedding,
 * mergeWith and removeRawEmbedding, or by writing public fields to set up odd states, then read
 * the public fields back. The codec tests encode, re-parse the dumped text and compare field by
 * field, and feed hand-broken documents to decodeSpeaker to pin down what it refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Support/ProcessorClock.hpp"
#include "Vocalith/Speaker/SendableSpeaker.hpp"
#include "Vocalith/Speaker/Speaker.hpp"

using namespace vocalith;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;

// Distinct direction per index so that history entries are told apart by content.
RawEmbedding entry(int index, Clock::time_point at) {
    // Index 5, for example, sets v[1] = 1 and v[2] = 0.05; the small second component keeps
    // entries four indices apart, which share the same unit slot, from being equal.
    std::vector<float> v(4, 0.0f);
    v[static_cast<size_t>(index) % 4] = 1.0f;
    v[(static_cast<size_t>(index) + 1) % 4] = static_cast<float>(index) * 0.01f;
    return RawEmbedding("seg-" + std::to_string(index), v, at);
}

void expectVector(const std::vector<float>& actual, const std::vector<float>& expected) {
    // ASSERT_EQ returns from this helper on a size mismatch, so the element loop never reads past
    // the shorter vector, while the calling test carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "at " << i;
}

}  // namespace

TEST(Speaker, ConstructionDefaultsAndNormalisation) {
    // With no id and no name the speaker gets a generated 36-character id and reuses it as its
    // name; {3, 4} is divided by its norm 5 to give {0.6, 0.8}.
    const Speaker speaker(std::nullopt, std::nullopt, {3, 4});
    EXPECT_EQ(speaker.id.size(), 36u);
    EXPECT_EQ(speaker.name, speaker.id);
    EXPECT_EQ(speaker.updateCount, 1);
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    EXPECT_EQ(speaker.createdAt, speaker.updatedAt);
    EXPECT_FALSE(speaker.isPermanent);
    expectVector(speaker.currentEmbedding, {0.6f, 0.8f});

    const auto created = Clock::now() - 1h;
    // Positional arguments are id, name, embedding, duration, createdAt, updatedAt and
    // isPermanent; a missing updatedAt must come out later than the hour-old createdAt, and an
    // empty embedding is kept empty rather than refused.
    const Speaker named("7", "Ann", {}, 2.5f, created, std::nullopt, true);
    EXPECT_EQ(named.name, "Ann");
    EXPECT_EQ(named.createdAt, created);
    EXPECT_GT(named.updatedAt, created);
    EXPECT_TRUE(named.currentEmbedding.empty());
    EXPECT_TRUE(named.isPermanent);
}

TEST(Speaker, UpdateMainEmbeddingRecordsThenBlends) {
    Speaker speaker("1", "A", {1, 0});
    // Copy taken before the rejected updates, so the loop can show that duration and updatedAt
    // stay as they were.
    const Speaker before = speaker;

    // Too little energy or a NaN: nothing changes, not even the bookkeeping.
    for (const auto& quiet : {std::vector<float>{0.09f, 0.0f}, std::vector<float>{0, 0},
                              std::vector<float>{std::nanf(""), 1.0f}}) {
        // The three inputs are a vector of norm 0.09, an all-zero vector and one holding NaN; each
        // must be refused before any field is written.
        speaker.updateMainEmbedding(3.0f, quiet, "q", 0.9f);
        EXPECT_EQ(speaker.duration, before.duration);
        EXPECT_EQ(speaker.updateCount, 1);
        EXPECT_EQ(speaker.updatedAt, before.updatedAt);
        EXPECT_TRUE(speaker.rawEmbeddings.empty());
        expectVector(speaker.currentEmbedding, {1, 0});
    }

    // The history's mean replaces the main embedding before the blend, so the first update lands on it.
    speaker.updateMainEmbedding(2.0f, {0, 5}, "s1", 0.9f);
    // {0, 5} is stored normalised as {0, 1}; the one-entry mean is {0, 1}, and blending it with
    // the same direction leaves {0, 1}.
    expectVector(speaker.currentEmbedding, {0, 1});
    ASSERT_EQ(speaker.rawEmbeddings.size(), 1u);
    expectVector(speaker.rawEmbeddings[0].embedding, {0, 1});
    EXPECT_EQ(speaker.duration, 2.0f);
    EXPECT_EQ(speaker.updateCount, 2);

    speaker.updateMainEmbedding(1.0f, {2, 0}, "s2", 0.9f);
    // The history {0, 1}, {1, 0} averages to {h, h}; the blend weights that mean by 0.9 and the
    // new {1, 0} by 0.1, giving {0.9h + 0.1, 0.9h} before normalising.
    const float h = std::sqrt(0.5f);
    const float x = 0.9f * h + 0.1f, y = 0.9f * h;
    const float norm = std::sqrt(x * x + y * y);
    expectVector(speaker.currentEmbedding, {x / norm, y / norm});
    EXPECT_EQ(speaker.updateCount, 3);
    EXPECT_EQ(speaker.duration, 3.0f);

    // A length that differs from the history's keeps the mean but still counts the update.
    speaker.updateMainEmbedding(1.0f, {1, 1, 1}, "s3", 0.9f);
    // {h, h} is the two-entry mean alone, with no 0.1 share of the 3-long segment mixed in.
    expectVector(speaker.currentEmbedding, {h, h});
    EXPECT_EQ(speaker.updateCount, 4);
}

TEST(Speaker, HistoryCapEvictsTheOldestAlsoAfterAMerge) {
    const auto t0 = Clock::now() - 10min;
    Speaker speaker("1", "A", {1, 0, 0, 0});
    // Adding 51 entries against a cap of 50 drops only seg-0, the first and oldest.
    for (int i = 0; i < 51; ++i) speaker.addRawEmbedding(entry(i, t0 + i * 1s));
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, "seg-1");
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "seg-50");

    // Two interleaved histories of 30 merge into the 50 newest, oldest first.
    Speaker a("a", "A", {1, 0, 0, 0}), b("b", "B", {0, 1, 0, 0});
    for (int i = 0; i < 30; ++i) {
        // a holds the even indices 0..58 and b the odd ones 1..59, one second apart, so the 60
        // combined entries interleave by time and the newest 50 are seg-10 through seg-59.
        a.addRawEmbedding(entry(2 * i, t0 + (2 * i) * 1s));
        b.addRawEmbedding(entry(2 * i + 1, t0 + (2 * i + 1) * 1s));
    }
    a.mergeWith(b, "Merged");
    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    EXPECT_EQ(a.rawEmbeddings.front().segmentId, "seg-10");
    EXPECT_EQ(a.rawEmbeddings.back().segmentId, "seg-59");
    EXPECT_EQ(a.name, "Merged");
    EXPECT_EQ(a.updateCount, 2);  // adding history counts no update; the merge adds the other's 1
    EXPECT_EQ(a.id, "a");

    // seg-60 is newer than every kept entry, so seg-10 must be the one evicted; the loop below
    // checks that seg-59, the previous newest, survives.
    a.addRawEmbedding(entry(60, t0 + 60s));
    ASSERT_EQ(a.rawEmbeddings.size(), 50u);
    EXPECT_EQ(a.rawEmbeddings.front().segmentId, "seg-11") << "the oldest entry goes, not the newest";
    bool newestKept = false;
    for (const auto& e : a.rawEmbeddings) newestKept = newestKept || e.segmentId == "seg-59";
    EXPECT_TRUE(newestKept);
}

TEST(Speaker, MeanSkipsOtherLengthsAndRemovalOfTheLastEntryKeepsTheMain) {
    const auto now = Clock::now();
    Speaker speaker("1", "A", {0, 0, 1});
    // Only entries as long as the first one (2) enter the mean: x and z give {0.5, 0.5},
    // normalised to {h, h}, while y is skipped and the main's own 3-long vector plays no part.
    speaker.addRawEmbedding(RawEmbedding("x", {1, 0}, now));
    speaker.addRawEmbedding(RawEmbedding("y", {5, 5, 5}, now));
    speaker.addRawEmbedding(RawEmbedding("z", {0, 1}, now));
    const float h = std::sqrt(0.5f);
    expectVector(speaker.currentEmbedding, {h, h});

    // An unknown segment id yields an empty optional.
    EXPECT_FALSE(speaker.removeRawEmbedding("nope").has_value());
    ASSERT_TRUE(speaker.removeRawEmbedding("x").has_value());
    ASSERT_TRUE(speaker.removeRawEmbedding("z").has_value());
    // Only the 3-long entry is left and it now leads, so the mean follows it.
    const float t = 1.0f / std::sqrt(3.0f);
    expectVector(speaker.currentEmbedding, {t, t, t});
    const auto removed = speaker.removeRawEmbedding("y");
    ASSERT_TRUE(removed.has_value());
    // With the history empty there is no mean to take, so the main embedding stays at the last
    // computed {t, t, t}.
    EXPECT_TRUE(speaker.rawEmbeddings.empty());
    expectVector(speaker.currentEmbedding, {t, t, t});
}

TEST(Speaker, EqualityAndSendableIds) {
    // Equality looks at the id only: different names and even different embedding lengths compare
    // equal.
    EXPECT_EQ(Speaker("1", "A", {1}), Speaker("1", "B", {0, 1}));
    EXPECT_NE(Speaker("1", "A", {1}), Speaker("2", "A", {1}));

    const struct {
        const char* id;
        std::optional<int64_t> expected;  // none: a hash, checked for sign only
    } cases[] = {
        {"12", 12},
        {"+7", 7},
        {"007", 7},
        {"-3", -3},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"alice", std::nullopt},
        {"1 2", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
    };
    // Numeric ids parse with one optional sign and leading zeros, down to INT64_MIN; out-of-range,
    // empty, non-digit, spaced or sign-only ids fall back to a hash, which the test only requires
    // to be non-negative.
    for (const auto& c : cases) {
        const auto sendable = Speaker(std::string(c.id), std::string("N"), {1}).toSendable();
        if (c.expected) {
            EXPECT_EQ(sendable.id, *c.expected) << c.id;
        } else {
            EXPECT_GE(sendable.id, 0) << c.id;
        }
    }

    const auto now = Clock::now();
    const SendableSpeaker anonymous(12, "", 1.0f, {}, now, now);
    // An empty name makes label() fall back to "Speaker #" followed by the integer id.
    EXPECT_EQ(anonymous.label(), "Speaker #12");
    EXPECT_EQ(SendableSpeaker(12, "Ann", 1.0f, {}, now, now).label(), "Ann");
    EXPECT_NE(anonymous, SendableSpeaker(12, "Ann", 1.0f, {}, now, now));
    // SendableSpeaker equality tells names apart but ignores duration, embedding and createdAt,
    // which all differ here.
    EXPECT_EQ(anonymous, SendableSpeaker(12, "", 9.0f, {1}, now - 1h, now));
}

TEST(Speaker, JsonRoundTripKeepsEveryFieldAsRead) {
    const auto t0 = Clock::now();
    Speaker speaker("5", "Ann", {0.6f, 0.8f}, 12.5f, t0 - 1h, t0, true);
    speaker.addRawEmbedding(RawEmbedding("seg", {1, 0}, t0 - 1min));
    speaker.updateCount = 7;
    speaker.currentEmbedding = {3, 4};  // not unit length: must survive as it is

    const auto json = encodeSpeaker(speaker);
    std::vector<std::string> keys;
    // ordered_json keeps insertion order, so this pins the exact key order the encoder writes, top
    // level and per raw entry.
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "currentEmbedding", "duration", "createdAt",
                                              "updatedAt", "updateCount", "rawEmbeddings", "isPermanent"}));
    std::vector<std::string> rawKeys;
    for (const auto& item : json["rawEmbeddings"][0].items()) rawKeys.push_back(item.key());
    EXPECT_EQ(rawKeys, (std::vector<std::string>{"segmentId", "embedding", "timestamp"}));

    // Decoding re-parsed text sends every value through its printed form; dates travel as seconds
    // in a double (see encodeDate below), so they are compared within 1 µs, not exactly.
    const auto decoded = decodeSpeaker(nlohmann::ordered_json::parse(json.dump()));
    EXPECT_EQ(decoded.id, "5");
    EXPECT_EQ(decoded.name, "Ann");
    EXPECT_EQ(decoded.currentEmbedding, (std::vector<float>{3, 4}));
    EXPECT_EQ(decoded.duration, 12.5f);
    EXPECT_LT(std::chrono::abs(decoded.createdAt - speaker.createdAt), 1us);
    EXPECT_LT(std::chrono::abs(decoded.updatedAt - speaker.updatedAt), 1us);
    EXPECT_EQ(decoded.updateCount, 7);
    ASSERT_EQ(decoded.rawEmbeddings.size(), 1u);
    EXPECT_EQ(decoded.rawEmbeddings[0].segmentId, "seg");
    EXPECT_EQ(decoded.rawEmbeddings[0].embedding, (std::vector<float>{1, 0}));
    EXPECT_LT(std::chrono::abs(decoded.rawEmbeddings[0].timestamp - (t0 - 1min)), 1us);
    EXPECT_TRUE(decoded.isPermanent);

    // Unknown keys are ignored.
    auto extra = json;
    extra["colour"] = "blue";
    EXPECT_NO_THROW(decodeSpeaker(extra));
}

TEST(Speaker, DecodingRejectsMissingKeysAndWrongKinds) {
    const auto good = encodeSpeaker(Speaker("5", "Ann", {1, 0}));
    const struct {
        const char* key;
        nlohmann::ordered_json value;  // null: remove the key
    } cases[] = {
        {"isPermanent", nullptr},
        {"isPermanent", 1},
        {"id", 5},
        {"updateCount", 1.5},
        {"currentEmbedding", {1, "x"}},
        {"duration", "long"},
        {"createdAt", "2024-01-01"},
        {"createdAt", 1e300},
        {"rawEmbeddings", {{{"segmentId", "s"}, {"embedding", {1}}}}},
        {"updateCount", 18446744073709551615ull},
        // Beyond a 32-bit float: read as infinity, it would be written back as null and never read again.
        {"duration", 1e39},
        {"currentEmbedding", {1, -1e39}},
    };
    for (const auto& c : cases) {
        auto broken = good;
        // A null value stands for erasing the key, which is why an explicit JSON null is not among
        // the cases.
        if (c.value.is_null()) {
            broken.erase(c.key);
        } else {
            broken[c.key] = c.value;
        }
        // Every broken document must fail with a nlohmann json exception, including a raw entry
        // without a timestamp, a createdAt of 1e300 seconds and an updateCount that fits no signed
        // 64-bit integer.
        EXPECT_THROW(decodeSpeaker(broken), nlohmann::json::exception) << c.key << " = " << c.value.dump();
    }
}

TEST(Speaker, DecodedDatesTheClockCannotHoldAreRefused) {
    auto json = encodeSpeaker(Speaker("5", "Ann", {1, 0}));
    // Seconds since 2001; the clock counts nanoseconds since 1970 in 64 bits, about ±292 years.
    for (double seconds : {8.0e9, -9.0e9}) {
        json["createdAt"] = seconds;
        // 2001 lies about 9.8e8 s after 1970, so 8.0e9 reaches about 8.98e9 s after 1970, inside
        // the roughly 9.22e9 s that 64-bit nanoseconds hold, and must come back within a
        // millisecond.
        EXPECT_NEAR(encodeDate(decodeSpeaker(json).createdAt), seconds, 1e-3) << seconds;
    }
    for (double seconds : {9.0e9, 1.0e10, -1.0e10}) {
        json["createdAt"] = seconds;
        // 9.0e9 reaches about 9.98e9 s after 1970, past that limit; such dates must raise a json
        // exception rather than come back altered.
        EXPECT_THROW(decodeSpeaker(json), nlohmann::json::exception) << seconds;
    }
}

TEST(Speaker, AnOversizedDecodedHistoryIsTrimmedToTheNewestInOnePass) {
    // Decoding keeps a history as read: as long as the file makes it, and here newest first.
    constexpr int count = 50000;
    const auto t0 = Clock::now() - 48h;
    Speaker speaker("1", "A", {1, 0, 0, 0});
    // Timestamps fall as the index rises, so seg-0 is the newest entry read and seg-49999 the
    // oldest.
    for (int i = 0; i < count; ++i) {
        speaker.rawEmbeddings.push_back(
            RawEmbedding::exactly("seg-" + std::to_string(i), {1, 0, 0, 0}, t0 + (count - i) * 1s));
    }
    const auto start = quillet::test::threadProcessorSeconds();
    // Adding seg-50000 as the newest must drop 49951 entries at once; the kept 50 are
    // seg-0..seg-48 plus the new one, in their existing order.
    speaker.addRawEmbedding(entry(count, t0 + (count + 1) * 1s));
    // Measured in this thread's processor time, so time spent waiting does not count; a rescan per
    // evicted entry would mean tens of thousands of passes over up to 50000 entries.
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 1.0)
        << "one pass, not one scan per evicted entry";
    ASSERT_EQ(speaker.rawEmbeddings.size(), 50u);
    EXPECT_EQ(speaker.rawEmbeddings.front().segmentId, "seg-0") << "the kept entries keep their order";
    EXPECT_EQ(speaker.rawEmbeddings[48].segmentId, "seg-48");
    EXPECT_EQ(speaker.rawEmbeddings.back().segmentId, "seg-" + std::to_string(count));
}
