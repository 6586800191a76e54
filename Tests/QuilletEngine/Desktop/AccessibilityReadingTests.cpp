/*
 * Exercises the accessibility reading layer against a FakeDesktop built from JSON. The tests cover
 * several parts: how SpeakerNode::read turns each element fault into a snapshot or into nothing,
 * and which values SpeakerSnapshot keeps as strings and texts. They also cover AX::walk's
 * pre-order traversal under depth limits, node limits and pruning, and AX::windows. Finally they
 * check the ax-dump command's output lines, the switch writes it leaves on the desktop, and its
 * error codes. Each test builds a fresh desktop, so faults and attributes set in one test never
 * reach another.
 */
#include <gtest/gtest.h>

#include "DesktopFixture.hpp"
#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/ActiveSpeakerCommand.hpp"
#include "QuilletEngine/EngineError.hpp"

namespace quillet {
namespace {

namespace ax = platform::accessibility;
using Fault = ax::FakeElement::Fault;

// A root application "root" with children x (holding x1 and x2) and y (holding y1). A new desktop
// is built on each call.
std::shared_ptr<ax::FakeDesktop> tree() {
    return ax::FakeDesktop::fromJson(R"({"apps": [{"id": "a", "pid": 1, "AXTitle": "root", "children": [
        {"name": "x", "AXTitle": "x", "children": [{"name": "x1", "AXTitle": "x1"}, {"name": "x2", "AXTitle": "x2"}]},
        {"name": "y", "AXTitle": "y", "children": [{"name": "y1", "AXTitle": "y1"}]}]}]})");
}

std::vector<std::string> visit(const ax::ElementRef& root, std::int64_t maxDepth, std::int64_t maxNodes,
                               const std::set<std::string>& pruned = {}) {
    std::vector<std::string> seen;
    AX::walk(SpeakerNode(root), {"AXTitle"}, maxDepth, maxNodes,
             [&](const SpeakerNode&, const SpeakerSnapshot& snapshot, std::int64_t depth) {
                 // "?" marks a node whose AXTitle did not come back as a string.
                 const auto title = snapshot.string("AXTitle").value_or("?");
                 seen.push_back(title + "@" + std::to_string(depth));
                 return !pruned.contains(title);
             });
    return seen;
}

// Every way the platform can answer a read, and what the snapshot makes of it.
TEST(SpeakerNode, ReadFallsBackOneByOneAndGivesUpOnVanishedOrStuckElements) {
    // The fault to put on x, and whether a read of x should still produce a snapshot.
    struct Case {
        Fault fault;
        bool snapshot;
    };
    // With none, failure and mismatch the snapshot still carries the title and both children. Only
    // gone and cannotComplete make the read give up and return nothing.
    for (const auto& c : std::vector<Case>{{Fault::none, true},
                                           {Fault::failure, true},
                                           {Fault::mismatch, true},
                                           {Fault::gone, false},
                                           {Fault::cannotComplete, false}}) {
        auto desktop = tree();
        auto x = desktop->element("x");
        x->setFault(c.fault);
        // The second argument asks for children; the final check in this test passes false and
        // gets none.
        const auto snapshot = SpeakerNode(x).read({"AXTitle", "AXRole"}, true);
        ASSERT_EQ(snapshot.has_value(), c.snapshot) << static_cast<int>(c.fault);
        if (!snapshot) continue;
        EXPECT_EQ(snapshot->string("AXTitle"), "x");
        EXPECT_EQ(snapshot->string("AXRole"), std::nullopt);  // missing: placeholder or left out
        ASSERT_EQ(snapshot->children.size(), 2u);
        // Children refer to the very element objects the desktop holds, so they compare equal to a
        // fresh lookup.
        EXPECT_EQ(snapshot->children[0].element(), desktop->element("x1"));
    }
    // Children only when asked for.
    EXPECT_TRUE(SpeakerNode(tree()->element("x")).read({"AXTitle"}, false)->children.empty());
}

// Texts come out in the order the attributes were requested. " Ann\n" is trimmed to "Ann" and the
// duplicate "Ann" is kept. The number 4, the list, the opaque object and the whitespace-only help
// text are all dropped. "id" followed by a non-breaking space is trimmed to "id".
TEST(SpeakerSnapshot, TextsAreTrimmedNonBlankLabelsInAttributeOrder) {
    auto desktop = ax::FakeDesktop::fromJson(R"({"apps": [{"id": "a", "pid": 1, "AXTitle": " Ann\n",
        "AXDescription": "Ann", "AXValue": 4, "AXHelp": " \t ", "AXIdentifier": "id\u00a0", "AXRole": ["AXGroup"],
        "AXSubrole": {"opaque": true}}]})");
    const auto snapshot = SpeakerNode(desktop->application(1))
                              .read({"AXTitle", "AXDescription", "AXValue", "AXHelp", "AXIdentifier", "AXRole",
                                     "AXSubrole"},
                                    false);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->texts(), (std::vector<std::string>{"Ann", "Ann", "id"}));
    EXPECT_EQ(snapshot->string("AXHelp"), std::nullopt);
    EXPECT_EQ(snapshot->string("AXValue"), std::nullopt);
    EXPECT_EQ(snapshot->string("AXRole"), std::nullopt);
    EXPECT_EQ(snapshot->string("AXSubrole"), std::nullopt);
}

// Depth counts from 0 at the root. maxDepth 1 stops at the root's children, and maxDepth 0 visits
// the root alone. maxNodes 3 stops after the third node in pre-order, and maxNodes 0 visits
// nothing at all.
TEST(AXWalk, PreOrderWithinDepthAndNodeLimits) {
    auto desktop = tree();
    const auto root = desktop->application(1);
    EXPECT_EQ(visit(root, 40, 100), (std::vector<std::string>{"root@0", "x@1", "x1@2", "x2@2", "y@1", "y1@2"}));
    EXPECT_EQ(visit(root, 1, 100), (std::vector<std::string>{"root@0", "x@1", "y@1"}));
    EXPECT_EQ(visit(root, 0, 100), (std::vector<std::string>{"root@0"}));
    EXPECT_EQ(visit(root, 40, 3), (std::vector<std::string>{"root@0", "x@1", "x1@2"}));
    EXPECT_EQ(visit(root, 40, 0), (std::vector<std::string>{}));
    EXPECT_EQ(visit(root, 40, 100, {"x"}), (std::vector<std::string>{"root@0", "x@1", "y@1", "y1@2"}));

    // maxNodes 1 reads the root alone.
    const int before = desktop->element("x")->reads();
    visit(root, 40, 1);
    EXPECT_EQ(desktop->element("x")->reads(), before);

    // An unreadable node is not visited, and its subtree is lost, but it counts as taken.
    desktop->element("x")->setFault(Fault::gone);
    EXPECT_EQ(visit(root, 40, 100), (std::vector<std::string>{"root@0", "y@1", "y1@2"}));
    EXPECT_EQ(visit(root, 40, 3), (std::vector<std::string>{"root@0", "y@1"}));
}

// AXWindows holds two elements here. A value that is not a list, or an application that is gone,
// yields an empty list rather than an error.
TEST(AXWindows, ListOfElementsOrNothing) {
    auto desktop = tree();
    EXPECT_EQ(AX::windows(desktop->application(1)).size(), 2u);
    desktop->application(1)->setAttribute("AXWindows", std::string("not a list"));
    EXPECT_TRUE(AX::windows(desktop->application(1)).empty());
    desktop->application(1)->setFault(Fault::gone);
    EXPECT_TRUE(AX::windows(desktop->application(1)).empty());
}

class AxDump : public testing::Test {
protected:
    // Runs the dump with a zero timeout and returns whatever it wrote to the captured channel. An
    // EngineError thrown by the dump passes straight out to the caller.
    std::string dump(const std::vector<std::string>& words) {
        test::CapturedChannel channel;
        ActiveSpeakerCommand::dump(Args(words), *desktop_, std::chrono::milliseconds(0));
        return channel.text();
    }
    std::shared_ptr<ax::FakeDesktop> desktop_ = test::fixtureDesktop("dump.json");
};

TEST_F(AxDump, PrintsTheFirstInstanceTreeAsDumpLines) {
    std::string long200;
    // Builds 200 characters, each accented e being a base letter plus a combining mark. The
    // expected line keeps 160 of them, 159 accented e and one z, so the cut counts characters
    // rather than bytes.
    for (int i = 0; i < 200; ++i) long200 += i < 159 ? "e\u0301" : "z";  // a combining accent: one character each
    desktop_->element("long")->setAttribute("AXValue", long200);
    std::string cut;
    for (int i = 0; i < 159; ++i) cut += "e\u0301";
    cut += "z";

    // One JSON object per node: depth, role (an empty string when the node has none), subrole only
    // when the node has one, and its texts.
    EXPECT_EQ(dump({"ax-dump", "--app", "notes"}),
              R"({"depth":0,"role":"AXApplication","texts":["Notes"]})" "\n"
              R"({"depth":1,"role":"AXWindow","subrole":"AXStandardWindow","texts":["Minutes"]})" "\n"
              R"({"depth":2,"role":"AXStaticText","texts":["Ann","Ann"]})" "\n"
              R"({"depth":2,"role":"","texts":["no role"]})" "\n"
              R"({"depth":2,"role":"AXStaticText","texts":[")" + cut + R"("]})" "\n"
              R"({"depth":1,"role":"AXWindow","texts":["Third","w3"]})" "\n");
    // The switch was turned on and left on; a non-browser gets one switch.
    EXPECT_EQ(desktop_->sets(), (std::vector<ax::FakeDesktop::Set>{{11, "AXManualAccessibility", true}}));
    // Application 11 is also given a messaging timeout of 0.25.
    EXPECT_EQ(desktop_->application(11)->messagingTimeout(), 0.25);
}

TEST_F(AxDump, BrowserGetsBothSwitchesEveryRunAndAnUnreadableRootPrintsNothing) {
    // Both the "--app=name" and the "--app name" forms are accepted. Each of the two runs writes
    // both switches again, which makes four writes in all.
    EXPECT_EQ(dump({"ax-dump", "--app=Google Chrome"}), R"({"depth":0,"role":"AXApplication","texts":[]})" "\n");
    dump({"ax-dump", "--app", "Google Chrome"});
    using Set = ax::FakeDesktop::Set;
    EXPECT_EQ(desktop_->sets(), (std::vector<Set>{{21, "AXManualAccessibility", true},
                                                  {21, "AXEnhancedUserInterface", true},
                                                  {21, "AXManualAccessibility", true},
                                                  {21, "AXEnhancedUserInterface", true}}));
    // "stuck" has an unreadable root, so the dump prints nothing and throws nothing.
    EXPECT_EQ(dump({"ax-dump", "--app", "stuck"}), "");
}

// Trust is checked before the arguments, so a missing --app still reports not_trusted. An empty
// "--app=" counts as missing. The app name must match exactly, so a leading space finds no
// application. Each kind of failure has its own exit code: 10, 2 and 3.
TEST_F(AxDump, Failures) {
    struct Case {
        std::vector<std::string> words;
        bool trusted;
        std::string code;
        std::string message;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {{"ax-dump", "--app", "notes"}, false, "not_trusted", "Accessibility is off for the app that runs this.", 10},
        {{"ax-dump"}, false, "not_trusted", "Accessibility is off for the app that runs this.", 10},
        {{"ax-dump"}, true, "usage", "Missing --app", 2},
        {{"ax-dump", "--app="}, true, "usage", "Missing --app", 2},
        {{"ax-dump", "--app", "zoom"}, true, "input_unreadable", "zoom isn't running", 3},
        {{"ax-dump", "--app", " notes"}, true, "input_unreadable", " notes isn't running", 3},
    };
    for (const auto& c : cases) {
        desktop_->setTrusted(c.trusted);
        // Every case must throw. If dump returns normally, the expected message is reported as a
        // failure.
        try {
            EXPECT_EQ(dump(c.words), "");
            ADD_FAILURE() << c.message;
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.message, c.message);
            EXPECT_EQ(error.exitCode, c.exitCode);
        }
    }
}

}  // namespace
}  // namespace quillet
