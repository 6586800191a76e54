/*
 * Checks the meeting readers' text rules and their scans against fake desktops built from JSON or
 * fixture files. Each scan test picks candidate windows, scans them into a SpeakerScan, then
 * changes attributes or faults on named elements and calls refresh, which reads only the elements
 * remembered at scan time. A nullopt refresh means too many remembered elements are gone; an empty
 * list means the call stands with nobody talking. Each refresh sees the state left by the steps
 * before it, so the order of changes matters.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/MeetReader.hpp"
#include "QuilletEngine/TeamsReader.hpp"
#include "QuilletEngine/ZoomReader.hpp"

namespace quillet {
namespace {

namespace ax = platform::accessibility;
using Names = std::vector<std::string>;
using Fault = ax::FakeElement::Fault;

// No candidate window gives nullopt without calling scan, so callers see the same result as a scan
// that finds no call.
std::optional<SpeakerScan> scanApp(ax::FakeDesktop& desktop, const SpeakerReader& reader, std::int32_t pid,
                                   const std::string& id) {
    const auto candidates = reader.candidates(AX::windows(desktop.application(pid)), id);
    if (candidates.empty()) return std::nullopt;
    return reader.scan(candidates, id);
}

TEST(ParticipantName, CutsRejectsStripsAndBounds) {
    const std::string sixty(60, 'a');
    // Trailing status after a comma, newline or talking word is cut; parenthesised tags go
    // wherever they stand, but a tag that is only me or you rejects the label, while "(Host, me)"
    // does not; edge punctuation goes and whitespace runs collapse. Sixty characters is the
    // longest name kept, and a single character is rejected.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Ann Lee", "Ann Lee"},
        {"Ann Lee, Video off", "Ann Lee"},
        {"Ann Lee is talking", "Ann Lee"},
        {"Ann Lee speaking now", "Ann Lee"},
        {"Ann is Speaking", "Ann"},  // the whole suffix, not just " Speaking"
        {"Ann Lee Speaking", "Ann Lee"},
        {"Ann Lee\nMuted", "Ann Lee"},
        {"Ann Lee (HOST)", "Ann Lee"},
        {"Ann Lee (Host, me)", "Ann Lee"},
        {"Ann Lee (Guest) (Presenter)", "Ann Lee"},
        {"Ann (organiser) Lee", "Ann Lee"},
        {"You", std::nullopt},
        {"ME", std::nullopt},
        {"Ann Lee (Me)", std::nullopt},
        {"Ann (YOU) Lee", std::nullopt},
        {"·- Ann \t  Lee -·", "Ann Lee"},
        {"A", std::nullopt},
        {"  A  ", std::nullopt},
        {"Zoé", "Zoé"},
        {sixty, sixty},
        {sixty + "b", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(participantName(label), expected) << label;
}

TEST(ZoomReader, TalkingLabels) {
    // The prefix must be one the reader knows, in any case and with or without a space after the
    // colon; "Now talking:" is not one. The name after it still passes through participantName, so
    // "A" and "You" give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Talking: Ann Lee", "Ann Lee"},
        {"TALKING:Ann Lee", "Ann Lee"},
        {"La Parole est à: Zoé Roy", "Zoé Roy"},
        {"Mówi: Jan", "Jan"},
        {"Talking: A", std::nullopt},
        {"Talking: You", std::nullopt},
        {"Now talking: Ann", std::nullopt},
        {"Ann Lee", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ZoomReader::talkingName(text), expected) << text;
}

TEST(ZoomReader, CandidatesAreMeetingWindowsByIdentifierOrTitle) {
    auto desktop = ax::FakeDesktop::fromJson(R"({"apps": [{"id": "zoom", "pid": 1, "windows": [
        {"AXTitle": "Zoom Meeting 40-Minutes"}, {"AXTitle": "  ZOOM WORKPLACE"}, {"AXTitle": "Settings"},
        {"AXIdentifier": "zm.meeting.window.main"}, {"AXTitle": "In einem Zoom Meeting"},
        {"AXTitle": "Zoom Meeting", "fault": "gone"}, {"AXTitle": "My zoom meeting"}]}]})");
    const auto windows = AX::windows(desktop->application(1));
    // Four of seven windows are expected: the first two titles, the meeting identifier and the
    // German title. Settings, the gone window and "My zoom meeting" are left out. Only the German
    // title's place is checked: it comes fourth.
    const auto candidates = ZoomReader({"zoom"}).candidates(windows, "zoom");
    ASSERT_EQ(candidates.size(), 4u);
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                                [&](const SpeakerNode& c) { return c.element() == windows[i].element(); }));
    }
    EXPECT_EQ(candidates[3].element(), windows[4].element());
}

// Speaking, several talkers, nobody, and the refresh that follows each change from the remembered elements.
TEST(ZoomReader, ScanAndRefreshFollowTheTalkingLabels) {
    auto desktop = test::fixtureDesktop("zoom.json");
    const ZoomReader reader({"zoom"});
    auto scan = scanApp(*desktop, reader, 100, "zoom");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->names, Names{"Ann Lee"});  // the settings window is no candidate

    // The "(Host)" tag is cut by the name rules, so the second label reads as Cy Diaz.
    desktop->element("talking2")->setAttribute("AXValue", std::string("Talking: Cy Diaz (Host)"));
    EXPECT_EQ(scan->refresh(), (Names{"Ann Lee", "Cy Diaz"}));
    desktop->element("talking")->setAttribute("AXValue", std::string(""));
    desktop->element("talking2")->setAttribute("AXValue", std::string(" "));
    EXPECT_EQ(scan->refresh(), Names{});  // muted: the call stands, nobody talks
    // Blank when scanned: not remembered, so the refresh cannot see it come back.
    auto quiet = scanApp(*desktop, reader, 100, "zoom");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->names, Names{});
    desktop->element("talking")->setAttribute("AXValue", std::string("Talking: Bo Chen"));
    // Refresh returns an empty list, not nullopt, so nothing tells the caller to rescan; only the
    // fresh scan below finds Bo Chen.
    EXPECT_EQ(quiet->refresh(), Names{});
    EXPECT_EQ(scanApp(*desktop, reader, 100, "zoom")->names, Names{"Bo Chen"});

    // The same label as title and description counts twice.
    desktop->element("talking")->setAttribute("AXTitle", std::string("Talking: Bo Chen"));
    EXPECT_EQ(scanApp(*desktop, reader, 100, "zoom")->names, (Names{"Bo Chen", "Bo Chen"}));

    // A changed layout: the remembered elements are gone, and a new scan reads the new tree.
    desktop->load(R"({"apps": [{"id": "zoom", "pid": 100, "windows": [{"AXTitle": "Zoom Meeting",
        "children": [{"AXRole": "AXGroup", "children": [{"AXDescription": "talking: Dee Fox"}]}]}]}]})");
    // The new label is a lowercase "talking:" description nested in a group, which a fresh scan
    // still reads.
    EXPECT_EQ(scan->refresh(), std::nullopt);
    EXPECT_EQ(scanApp(*desktop, reader, 100, "zoom")->names, Names{"Dee Fox"});
}

// Builds one Zoom Meeting window with count children titled "label" and named n0 onward, then one
// child named last with the given title. For example, labelTree(2, "x") gives children n0, n1 and
// last.
std::string labelTree(int count, const std::string& last) {
    std::string children;
    for (int i = 0; i < count; ++i) children += R"({"name": "n)" + std::to_string(i) + R"(", "AXTitle": "label"},)";
    return R"({"apps": [{"id": "zoom", "pid": 1, "windows": [{"AXTitle": "Zoom Meeting", "children": [)" + children +
           R"({"name": "last", "AXTitle": ")" + last + R"("}]}]}]})";
}

TEST(ZoomReader, RefreshToleratesUpToHalfItsElementsGoneAndRemembersAtMost800) {
    // Ten elements are remembered. Five gone is exactly half and refresh still answers; six gone
    // is past half and refresh returns nullopt.
    for (const auto& [gone, stale] : std::vector<std::pair<int, bool>>{{5, false}, {6, true}}) {
        auto desktop = ax::FakeDesktop::fromJson(labelTree(8, "Talking: Ann Lee"));  // window + 8 + last = 10
        auto scan = scanApp(*desktop, ZoomReader({"zoom"}), 1, "zoom");
        ASSERT_TRUE(scan);
        for (int i = 0; i < gone; ++i) desktop->element("n" + std::to_string(i))->setFault(Fault::gone);
        if (stale) {
            EXPECT_EQ(scan->refresh(), std::nullopt) << gone;
        } else {
            EXPECT_EQ(scan->refresh(), Names{"Ann Lee"}) << gone;
        }
    }

    // Past 800 remembered elements, names are still found but not watched.
    auto desktop = ax::FakeDesktop::fromJson(labelTree(800, "Talking: Ann Lee"));
    auto scan = scanApp(*desktop, ZoomReader({"zoom"}), 1, "zoom");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->names, Names{"Ann Lee"});
    // There are 802 elements, so not all are remembered: n5's change is seen, but last, which gave
    // Ann Lee at scan time, lies past the limit. Its new text is not seen, and Ann Lee is no
    // longer reported.
    desktop->element("n5")->setAttribute("AXTitle", std::string("Talking: Bo Chen"));
    desktop->element("last")->setAttribute("AXTitle", std::string("Talking: Cy Diaz"));
    EXPECT_EQ(scan->refresh(), Names{"Bo Chen"});
}

TEST(TeamsReader, SpeakingLabels) {
    // A label must end in a Speaking field (any case, trimmed, empty fields skipped) with a name
    // field before it. "Speaking now", Speaking first and You all give nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Bo Chen, Unmuted, Speaking", "Bo Chen"},
        {"Bo Chen,speaking", "Bo Chen"},
        {"Bo Chen, \tSPEAKING ", "Bo Chen"},
        {",,Bo Chen,,Speaking,", "Bo Chen"},
        {"Bo Chen, Speaking now", std::nullopt},
        {"Speaking", std::nullopt},
        {"Speaking, Bo Chen", std::nullopt},
        {"Bo Chen, Muted", std::nullopt},
        {"You, Speaking", std::nullopt},
        {"Cy Diaz (Organizer), Speaking", "Cy Diaz"},
    };
    for (const auto& [label, expected] : cases) EXPECT_EQ(TeamsReader::speakingName(label), expected) << label;
}

TEST(TeamsReader, ACallNeedsACallMarker) {
    auto desktop = test::fixtureDesktop("teams.json");
    const TeamsReader reader({"teams-for-linux"});
    auto scan = scanApp(*desktop, reader, 200, "teams-for-linux");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->names, Names{"Bo Chen"});

    // ann was not speaking at scan time, yet refresh sees its change, so the scan remembered it
    // anyway.
    desktop->element("ann")->setAttribute("AXTitle", std::string("Ann Lee, Unmuted, Speaking"));
    EXPECT_EQ(scan->refresh(), (Names{"Ann Lee", "Bo Chen"}));
    desktop->element("ann")->setAttribute("AXTitle", std::string("Ann Lee, Muted"));
    desktop->element("bo")->setAttribute("AXTitle", std::string("Bo Chen, Muted"));
    EXPECT_EQ(scan->refresh(), Names{});

    // The same speaking labels without any call control are no call.
    desktop->element("bo")->setAttribute("AXTitle", std::string("Bo Chen, Speaking"));
    // With chat-button no call control remains, so the scan itself gives nullopt, not an empty
    // list, even though Bo Chen is speaking.
    desktop->element("marker")->setAttribute("AXDOMIdentifier", std::string("chat-button"));
    EXPECT_EQ(scanApp(*desktop, reader, 200, "teams-for-linux"), std::nullopt);
}

TEST(MeetReader, CandidatesByTitleOrMeetingCode) {
    auto desktop = ax::FakeDesktop::fromJson(R"({"apps": [{"id": "b", "pid": 1, "windows": [
        {"AXTitle": "Google MEET"}, {"AXTitle": "abc-defg-hij"}, {"AXTitle": "ABC-DEFG-HIJ"},
        {"AXTitle": "xabc-defg-hij"}, {"AXTitle": "Inbox"}, {"AXTitle": 4}, {"fault": "gone"}]}]})");
    const auto windows = AX::windows(desktop->application(1));
    const auto candidates = MeetReader().candidates(windows, "Google Chrome");
    // The uppercase code, the code with a leading extra letter, Inbox, the numeric title and the
    // gone window are all left out.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].element(), windows[0].element());
    EXPECT_EQ(candidates[1].element(), windows[1].element());
    // The installed meeting application: every window.
    EXPECT_EQ(MeetReader().candidates(windows, "Google Meet").size(), windows.size());
}

TEST(MeetReader, TilesNameWhoIsTalkingAndRefreshFollowsTheMarker) {
    auto desktop = test::fixtureDesktop("meet.json");
    const MeetReader reader;
    auto scan = scanApp(*desktop, reader, 300, "Google Chrome");
    ASSERT_TRUE(scan);
    // Tiles but nobody talking (the user's own tile and the presentation never count).
    EXPECT_EQ(scan->names, Names{});

    // Adding kssMZb to a ring element marks that tile as talking; the extra class on the ring does
    // not matter.
    desktop->element("ringAnn")->setAttribute("AXDOMClassList", Names{"ring", "kssMZb"});
    EXPECT_EQ(scan->refresh(), Names{"Ann Lee"});
    desktop->element("ringBo")->setAttribute("AXDOMClassList", Names{"kssMZb"});
    EXPECT_EQ(scan->refresh(), (Names{"Ann Lee", "Bo Chen"}));
    EXPECT_EQ(scanApp(*desktop, reader, 300, "Google Chrome")->names, (Names{"Ann Lee", "Bo Chen"}));

    // One of two named tiles unreadable is still a refresh; both gone is stale.
    desktop->element("ringAnn")->setFault(Fault::gone);
    EXPECT_EQ(scan->refresh(), Names{"Bo Chen"});
    desktop->element("tileAnn")->setFault(Fault::gone);
    desktop->element("ringBo")->setFault(Fault::gone);
    desktop->element("tileBo")->setFault(Fault::gone);
    EXPECT_EQ(scan->refresh(), std::nullopt);

    // A page without tiles is no call.
    desktop->load(R"({"apps": [{"id": "Google Chrome", "pid": 300, "windows": [{"AXTitle": "Meet",
        "children": [{"AXDOMClassList": ["aGWPv"], "children": [{"AXDOMClassList": ["dkjMxf"]}]}]}]}]})");
    // Unlike the first scan, which found tiles with nobody talking, this page gives nullopt.
    EXPECT_EQ(scanApp(*desktop, reader, 300, "Google Chrome"), std::nullopt);
}

TEST(MeetReader, ExcludedTileNeverNamesEvenWhileTalking) {
    auto desktop = ax::FakeDesktop::fromJson(R"({"apps": [{"id": "b", "pid": 1, "AXDOMClassList": ["dkjMxf"],
        "children": [{"AXDOMClassList": ["kssMZb"]}, {"AXDOMClassList": ["x", "aGWPv"]},
                     {"AXRole": "AXStaticText", "AXValue": "Ann Lee"}, {"AXRole": "AXStaticText", "AXValue": "Bo"}]}]})");
    // The application element serves as the tile. It is expected to be speaking, with a kssMZb
    // child, yet to have no name despite the Ann Lee text. classed counts the three elements that
    // carry a class list: the tile and two children.
    const auto tile = MeetReader::tile(SpeakerNode(desktop->application(1)));
    EXPECT_TRUE(tile.speaking);
    EXPECT_EQ(tile.name, std::nullopt);
    EXPECT_EQ(tile.classed.size(), 3u);
}

}  // namespace
}  // namespace quillet
