/*
 * Checks the meeting steps on hand-built data: joining a speaker's turns across short gaps,
 * encoding a diarization pass as JSON with times in whole milliseconds, giving each word a speaker
 * from the turns, cutting words into segments where the speaker changes, and picking the voice
 * prints kept for the call and the room. Turns are compared as text through describeTurns and
 * results as encoded JSON, so field order and number formatting are checked too.
 */
#include <gtest/gtest.h>

#include "QuilletEngine/Diarization.hpp"
#include "QuilletEngine/Meeting.hpp"

namespace quillet {
namespace {

using Turn = Diarization::Turn;

// std::to_string prints six decimals and substr keeps four characters, so 1.25 shows as 1.25 and 0
// as 0.00; only times below 10 keep two decimals.
std::string describeTurns(const std::vector<Turn>& turns) {
    std::string out;
    for (const auto& t : turns) out += t.speaker + "[" + std::to_string(t.start).substr(0, 4) + "," + std::to_string(t.end).substr(0, 4) + "] ";
    return out;
}

// With a gap limit of 0.3 s, a 0.25 s gap joins and a 0.5 s gap does not. A turn inside another is
// absorbed. Another speaker between two turns keeps them apart even though each gap is short.
TEST(Diarization, JoinsOnlyNeighbouringTurnsOfOneSpeakerAcrossShortGaps) {
    const struct {
        std::vector<Turn> turns;
        std::string joined;
    } cases[] = {
        {{{"S1", 0, 1}, {"S1", 1.25, 2}}, "S1[0.00,2.00] "},
        {{{"S1", 0, 1}, {"S1", 1.5, 2}}, "S1[0.00,1.00] S1[1.50,2.00] "},
        {{{"S1", 0, 3}, {"S1", 1, 2}}, "S1[0.00,3.00] "},  // inside: absorbed
        {{{"S1", 0, 1}, {"S2", 1.1, 1.2}, {"S1", 1.25, 2}}, "S1[0.00,1.00] S2[1.10,1.20] S1[1.25,2.00] "},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(describeTurns(Diarization::joinAdjacent(c.turns, 0.3)), c.joined);
}

TEST(Diarization, ResultRoundsTimesAndKeepsTurnOrder) {
    Diarization::Pass pass;
    pass.turns = {{"S1", 0.0005, 1.2345}, {"S2", 2, 3}};
    pass.processingSeconds = 0.25;
    // 0.0005 s rounds up to 1 ms and 1.2345 s to 1235 ms; the 3.2105 s duration becomes 3211 ms
    // and 0.25 s of processing 250 ms.
    EXPECT_EQ(encodeJson(Diarization::result(pass, 3.2105)),
              R"({"modelId":"pyannote-segmentation+wespeaker-v2","durationMs":3211,"processingMs":250,"segments":[)"
              R"({"speakerId":"S1","startMs":1,"endMs":1235},{"speakerId":"S2","startMs":2000,"endMs":3000}]})");
}

TEST(Meeting, AWordTakesTheSpeakerOfTheTurnAroundItsMiddleElseTheNearest) {
    const std::vector<Turn> turns{{"S1", 0, 2}, {"S2", 1, 3}, {"S3", 5, 6}};
    const struct {
        double start, end;
        std::optional<std::string> speaker;
    } cases[] = {{1.4, 1.6, "S1"},   // inside two overlapping turns: the first
                 {2.5, 2.7, "S2"},
                 {3.9, 4.1, "S2"},   // midpoint 4.0: exactly between S2's end and S3's start
                 {4.3, 4.5, "S3"},
                 {9, 10, "S3"}};
    // Word midpoints: 1.5 lies in both S1 and S2; 4.0 lies in no turn, 1.0 s from each neighbour;
    // 4.4 is 0.6 s from S3 against 1.4 s from S2; 9.5 lies past every turn. With no turns at all
    // there is no speaker.
    for (const auto& c : cases) EXPECT_EQ(speakerFor({"w", c.start, c.end, 1}, turns), c.speaker) << c.start;
    EXPECT_EQ(speakerFor({"w", 0, 1, 1}, {}), std::nullopt);
}

TEST(Meeting, SegmentsSplitWhereTheSpeakerChanges) {
    const std::vector<Word> words{{"one", 0.0, 0.2, 0.5f}, {"two", 0.3, 0.5, 1.0f}, {"three", 0.6, 0.8, 1.0f},
                                  {"four", 0.9, 1.1, 1.0f}};
    const std::map<std::string, std::string> who{{"one", "S1"}, {"two", "S1"}, {"three", "S2"}, {"four", "S1"}};
    const auto segments = labelledSegments(words, "system", [&](const Word& w) { return who.at(w.text); });
    ASSERT_EQ(segments.size(), 3u);
    std::string json;
    for (const auto& s : segments) json += encodeJson(s);
    // Confidence 0.75 is the average of 0.5 and 1.0 for two equally long words, and the last S1
    // word starts a segment of its own because S2 spoke in between.
    EXPECT_EQ(json, R"({"source":"system","speaker":"S1","startMs":0,"endMs":500,"text":"one two","confidence":0.75})"
                    R"({"source":"system","speaker":"S2","startMs":600,"endMs":800,"text":"three","confidence":1})"
                    R"({"source":"system","speaker":"S1","startMs":900,"endMs":1100,"text":"four","confidence":1})");
    EXPECT_TRUE(labelledSegments({}, "system", [](const Word&) { return std::string("S1"); }).empty());
}

TEST(Meeting, VoicesOfTheCallThenOneRoomVoicePerLabel) {
    Diarization::Pass call;
    call.turns = {{"S1", 0, 1}, {"S2", 1, 2}, {"S10", 2, 3}};
    call.speechSeconds = {{"S1", 1}, {"S2", 1}, {"S10", 3.2105}};
    call.embeddings = {{"S2", {0.0f, 1.0f}}, {"S10", {1.0f, 0.0f}}, {"S1", {0.6f, 0.8f}}};
    Diarization::Pass room;
    room.turns = {{"S1", 0, 5}, {"S2", 5, 9}, {"S3", 9, 20}, {"S4", 20, 40}, {"S5", 40, 41}};
    room.speechSeconds = {{"S1", 5}, {"S2", 4}, {"S3", 11}, {"S4", 20}, {"S5", 1}};
    room.embeddings = {{"S1", {1}}, {"S2", {2}}, {"S3", {3}}, {"S4", {4}}};  // S5 has none
    const std::map<std::string, std::string> labels{{"S1", "me"}, {"S2", "me"}, {"S3", "R2"}, {"S4", "R1"}, {"S5", "R3"}};
    std::string json;
    for (const auto& v : meetingVoices(call, room, labels)) json += encodeJson(v);
    // Call voices come first, one per speaker in text order (S10 before S2). Room voices follow,
    // one per label in text order, each from the label's speaker with most speech (S1's 5 s over
    // S2's 4 s for me). R3 is left out because S5 has no embedding.
    EXPECT_EQ(json, R"({"speaker":"S1","embedding":[0.6,0.8],"speechMs":1000})"
                    R"({"speaker":"S10","embedding":[1,0],"speechMs":3211})"
                    R"({"speaker":"S2","embedding":[0,1],"speechMs":1000})"
                    R"({"speaker":"R1","embedding":[4],"speechMs":20000})"
                    R"({"speaker":"R2","embedding":[3],"speechMs":11000})"
                    R"({"speaker":"me","embedding":[1],"speechMs":5000})");

    // Equal speech: the room voice that spoke first is kept.
    room.speechSeconds["S2"] = 5;
    const auto voices = meetingVoices({}, room, {{"S1", "me"}, {"S2", "me"}});
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].embedding, std::vector<float>{1});
}

}  // namespace
}  // namespace quillet
