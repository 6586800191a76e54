#include <gtest/gtest.h>

#include <chrono>

#include "QuilletEngine/Room.hpp"
#include "Support/ProcessorClock.hpp"

namespace quillet {
namespace {

using Turn = Diarization::Turn;
using Labels = std::map<std::string, std::string>;

Diarization::Pass pass(std::vector<Turn> turns) {
    Diarization::Pass p;
    p.turns = std::move(turns);
    return p;
}

TEST(Room, LabelsTheMainVoiceMeAndOtherSubstantialVoicesInOrderOfFirstSpeech) {
    EXPECT_EQ(Room::labels(pass({{"S1", 0, 100}, {"S2", 100, 120}}), {}),
              (Labels{{"S1", "me"}, {"S2", "R1"}}));
    EXPECT_EQ(Room::labels(pass({{"S1", 0, 100}, {"S2", 100, 114}}), {}),
              (Labels{{"S1", "me"}, {"S2", "me"}}));
    // 20 s is less than a tenth of the main voice's 300 s.
    EXPECT_EQ(Room::labels(pass({{"S1", 0, 300}, {"S2", 300, 320}}), {}),
              (Labels{{"S1", "me"}, {"S2", "me"}}));
    // Speech under the call's does not count as the room's own.
    EXPECT_EQ(Room::labels(pass({{"S1", 0, 100}, {"S2", 100, 130}}), {{"S1", 95, 140}}),
              (Labels{{"S1", "me"}, {"S2", "me"}}));
    // The main voice need not speak first; "R" numbers follow first appearance.
    EXPECT_EQ(Room::labels(pass({{"S3", 0, 20}, {"S1", 20, 120}, {"S2", 120, 140}, {"S4", 140, 160}}), {}),
              (Labels{{"S1", "me"}, {"S2", "R2"}, {"S3", "R1"}, {"S4", "R3"}}));
    // An exact tie for the main voice goes to the one who spoke first, whatever the order of a table.
    for (int run = 0; run < 3; ++run) {
        EXPECT_EQ(Room::labels(pass({{"S2", 0, 50}, {"S1", 50, 100}}), {}),
                  (Labels{{"S1", "R1"}, {"S2", "me"}}));
    }
    EXPECT_TRUE(Room::labels(pass({}), {{"S1", 0, 10}}).empty());
}

TEST(Room, KeysAndBoundedEditDistance) {
    EXPECT_EQ(Room::key("Don't!"), "dont");
    EXPECT_EQ(Room::key("3.5"), "35");
    EXPECT_EQ(Room::key("ÉCOLE,"), "école");
    EXPECT_EQ(Room::key("…"), "");
    const struct {
        std::string a, b;
        int limit, expected;
    } cases[] = {{"kitten", "sitting", 1, 2}, {"kitten", "sitting", 3, 3},
                 {"abcd", "abcdef", 1, 2},    {"", "ab", 2, 2},
                 {"sound", "round", 1, 1},    {"there", "their", 1, 2},
                 {"école", "ecole", 1, 1},    {"naïve", "naïve", 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Room::editDistance(c.a, c.b, c.limit), c.expected)
            << c.a << " / " << c.b << " limit " << c.limit;
    }

    // A recogniser that never starts a new word makes keys as long as the recording: they are compared
    // near their diagonal only, so an hour's worth takes moments, not hours.
    std::string call(200000, 'a'), heard = call;
    heard[100000] = 'b';
    const auto start = quillet::test::threadProcessorSeconds();
    EXPECT_EQ(Room::editDistance(call, heard, 1), 1);
    EXPECT_EQ(Room::editDistance(call, heard + "cc", 1), 2);
    EXPECT_TRUE(Room::withoutEcho({{call, 0, 3600, 1}}, {{heard, 0, 3600, 1}}, {}).empty());
    EXPECT_LT(quillet::test::threadProcessorSeconds() - start, 30.0);
}

std::vector<std::string> texts(const std::vector<Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

Room::Lag fixedLag(std::optional<double> lag) {
    return [lag](double) { return lag; };
}

TEST(Room, DropsMicrophoneWordsThatRepeatTheCall) {
    using Texts = std::vector<std::string>;
    const std::vector<Word> hello{{"Hello,", 10.0, 10.4, 1}};
    EXPECT_EQ(texts(Room::withoutEcho(hello, {{"hello", 9.9, 10.3, 1}}, fixedLag(0.1))), Texts{});
    // 1.1 s before: inside the wide window without a lag, outside the narrow one with a lag of 0.
    EXPECT_EQ(texts(Room::withoutEcho(hello, {{"hello", 9.0, 9.3, 1}}, fixedLag(std::nullopt))), Texts{});
    EXPECT_EQ(texts(Room::withoutEcho(hello, {{"hello", 9.0, 9.3, 1}}, fixedLag(0.0))), Texts{"Hello,"});

    const struct {
        std::string mic, heard;
        bool dropped;
    } matches[] = {{"meeting", "meetings", true}, {"sound", "round", true}, {"there", "their", false},
                   {"the", "thy", false},         {"so", "so", false},      {"!", "!", false}};
    for (const auto& c : matches) {
        const auto kept =
            Room::withoutEcho({{c.mic, 5.0, 5.2, 1}}, {{c.heard, 5.0, 5.2, 1}}, fixedLag(std::nullopt));
        EXPECT_EQ(kept.empty(), c.dropped) << c.mic << " / " << c.heard;
    }

    // A short matched word goes only with a near matched neighbour.
    const std::vector<Word> heard{{"so", 1.0, 1.2, 1}, {"we", 1.3, 1.5, 1}, {"so", 20.0, 20.2, 1}};
    EXPECT_EQ(texts(Room::withoutEcho({{"so", 1.0, 1.2, 1}, {"we", 1.3, 1.5, 1}, {"so", 20.0, 20.2, 1}},
                                      heard, fixedLag(std::nullopt))),
              Texts{"so"});

    // One unmatched word between two dropped near ones goes too; two in a row stay.
    const std::vector<Word> call{{"budget", 1.0, 1.4, 1},
                                 {"review", 2.0, 2.4, 1},
                                 {"numbers", 10.0, 10.4, 1},
                                 {"project", 11.6, 12.0, 1}};
    EXPECT_EQ(texts(Room::withoutEcho({{"budget", 1.0, 1.4, 1},
                                       {"uh", 1.5, 1.6, 1},
                                       {"review", 2.0, 2.4, 1},
                                       {"numbers", 10.0, 10.4, 1},
                                       {"um", 10.5, 10.6, 1},
                                       {"er", 11.0, 11.1, 1},
                                       {"project", 11.6, 12.0, 1}},
                                      call, fixedLag(std::nullopt))),
              (Texts{"um", "er"}));

    EXPECT_EQ(texts(Room::withoutEcho(hello, {{"...", 10.0, 10.4, 1}}, fixedLag(0.1))), Texts{"Hello,"});
    EXPECT_TRUE(Room::withoutEcho({}, {{"hello", 0, 1, 1}}, fixedLag(0.0)).empty());
}

}  // namespace
}  // namespace quillet
