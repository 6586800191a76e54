// The hold-to-talk shortcut: the matcher's state machine on its own, and the command on a private X
// server with keys typed by xdotool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "EngineProcess.hpp"
#include "QuilletEngine/EngineError.hpp"
#include "QuilletEngine/HotkeyMatcher.hpp"
#include "Support/X11/KeyRecorderWindow.hpp"
#include "Support/X11/XvfbServer.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using Clock = HotkeyMatcher::Clock;

// Virtual key codes used below.
constexpr std::uint16_t leftCommand = 55, leftShift = 56, rightShift = 60, leftControl = 59, leftAlt = 58,
                        rightAlt = 61, fn = 63, space = 49, keyA = 0;

// One step of a scenario: a modifier change ("mod") or a key event ("key"/"repeat"), at a time in ms.
struct Step {
    const char* kind;
    std::uint16_t code;
    bool down;
    int atMs;
    const char* word;  // expected event word, "" for none
    bool swallow;      // expected for key steps
};

void play(const std::string& keys, const std::vector<Step>& steps) {
    HotkeyMatcher matcher(keys);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const auto now = start + std::chrono::milliseconds(step.atMs);
        std::optional<std::string> word;
        if (std::string(step.kind) == "mod") {
            word = matcher.modifier(step.code, step.down, now);
        } else {
            const auto [w, swallow] = matcher.key(step.code, step.down, std::string(step.kind) == "repeat", now);
            word = w;
            EXPECT_EQ(swallow, step.swallow) << keys << " step " << i;
        }
        EXPECT_EQ(word.value_or(""), step.word) << keys << " step " << i;
    }
}

TEST(HotkeyMatcher, KeyShortcutDownUpAndSwallowing) {
    play("Command+Shift+Space", {
                                    {"mod", leftCommand, true, 0, "", false},
                                    {"mod", rightShift, true, 10, "", false},
                                    {"key", space, true, 20, "down", true},
                                    {"repeat", space, true, 100, "", true},
                                    {"key", space, false, 200, "up", true},
                                    {"key", space, false, 210, "", false},  // no press to match
                                });
    // Another modifier held: not exact, so the key passes and nothing is printed.
    play("Command+Shift+Space", {
                                    {"mod", leftCommand, true, 0, "", false},
                                    {"mod", leftShift, true, 0, "", false},
                                    {"mod", leftControl, true, 0, "", false},
                                    {"key", space, true, 20, "", false},
                                });
    // Releasing a modifier ends the talk at once; the key's later release is swallowed silently, and a
    // new press without the modifier passes.
    play("Command+Shift+Space", {
                                    {"mod", leftCommand, true, 0, "", false},
                                    {"mod", leftShift, true, 0, "", false},
                                    {"key", space, true, 20, "down", true},
                                    {"mod", leftShift, false, 30, "up", false},
                                    {"repeat", space, true, 40, "", true},
                                    {"key", space, false, 50, "", true},
                                    {"key", space, true, 60, "", false},
                                });
    // A key alone is a valid shortcut; a repeat never starts talk.
    play("F13", {{"repeat", 105, true, 0, "", false}, {"key", 105, true, 1, "down", true}, {"key", 105, false, 2, "up", true}});
}

TEST(HotkeyMatcher, ModifierOnlyShortcuts) {
    play("Fn", {
                   {"mod", fn, true, 0, "down", false},
                   {"mod", fn, false, 100, "up", false},
                   // Another key within half a second: cancel, and no "up" follows.
                   {"mod", fn, true, 1000, "down", false},
                   {"key", keyA, true, 1100, "cancel", false},
                   {"key", keyA, false, 1150, "", false},
                   {"mod", fn, false, 1200, "", false},
                   {"mod", fn, true, 2000, "down", false},
                   // From half a second on other keys do not end the talk.
                   {"key", keyA, true, 2600, "", false},
                   {"mod", fn, false, 2700, "up", false},
               });
    // Not exact: Shift already held; releasing Shift does not activate either.
    play("Fn", {{"mod", leftShift, true, 0, "", false}, {"mod", fn, true, 10, "", false}, {"mod", leftShift, false, 20, "", false}});
    // A press used with another key is spoiled until every modifier is up.
    play("Control+Alt", {
                            {"mod", leftShift, true, 0, "", false},
                            {"mod", leftControl, true, 1, "", false},
                            {"mod", leftAlt, true, 2, "", false},  // not exact while Shift is held
                            {"key", keyA, true, 5, "", false},
                            {"mod", leftShift, false, 10, "", false},
                            {"mod", leftAlt, false, 20, "", false},
                            {"mod", leftAlt, true, 30, "", false},  // exact now, but spoiled
                            {"mod", leftAlt, false, 40, "", false},
                            {"mod", leftControl, false, 50, "", false},
                            {"mod", leftControl, true, 60, "", false},
                            {"mod", leftAlt, true, 70, "down", false},
                        });
    play("RightAlt", {{"mod", leftAlt, true, 0, "", false}, {"mod", leftAlt, false, 1, "", false},
                      {"mod", rightAlt, true, 2, "down", false}});
    play("Alt", {{"mod", leftAlt, true, 0, "down", false}, {"mod", leftAlt, false, 1, "up", false},
                 {"mod", rightAlt, true, 2, "down", false}});
}

TEST(HotkeyMatcher, EdgesOfTheRules) {
    constexpr std::uint16_t rightCommand = 54, f13 = 105;
    const struct {
        const char* keys;
        std::vector<Step> steps;
    } cases[] = {
        // A key alone with a modifier held is not exact.
        {"F13", {{"mod", leftShift, true, 0, "", false}, {"key", f13, true, 1, "", false}, {"key", f13, false, 2, "", false}}},
        // Extra modifiers pressed during talk end nothing; only a needed one's release does.
        {"Command+Space",
         {{"mod", leftCommand, true, 0, "", false}, {"key", space, true, 1, "down", true},
          {"mod", leftShift, true, 2, "", false}, {"mod", leftShift, false, 3, "", false},
          {"key", space, false, 4, "up", true}}},
        // Once a modifier release ended the talk, pressing it again while the key is still down starts
        // nothing: only the key's own press does, and its repeats and release are still held back.
        {"Command+Space",
         {{"mod", leftCommand, true, 0, "", false}, {"key", space, true, 1, "down", true},
          {"mod", leftCommand, false, 2, "up", false}, {"mod", leftCommand, true, 3, "", false},
          {"repeat", space, true, 4, "", true}, {"key", space, false, 5, "", true},
          {"key", space, true, 6, "down", true}}},
        // Either key of a kind holds its part: swapping Command keys mid-talk keeps it going.
        {"Command",
         {{"mod", leftCommand, true, 0, "down", false}, {"mod", rightCommand, true, 1, "", false},
          {"mod", leftCommand, false, 2, "", false}, {"mod", rightCommand, false, 3, "up", false}}},
        // The cancel window: a press at 499 ms cancels, one at exactly 500 ms does not.
        {"Fn", {{"mod", fn, true, 0, "down", false}, {"key", keyA, true, 499, "cancel", false}}},
        {"Fn", {{"mod", fn, true, 0, "down", false}, {"key", keyA, true, 500, "", false}, {"mod", fn, false, 600, "up", false}}},
        // Releases and repeats of other keys never cancel, even at once.
        {"Fn",
         {{"mod", fn, true, 0, "down", false}, {"key", keyA, false, 1, "", false}, {"repeat", keyA, true, 2, "", false},
          {"mod", fn, false, 3, "up", false}}},
        // An extra modifier during modifier-only talk changes nothing.
        {"Fn",
         {{"mod", fn, true, 0, "down", false}, {"mod", leftShift, true, 1, "", false},
          {"mod", leftShift, false, 2, "", false}, {"mod", fn, false, 3, "up", false}}},
        // After a cancel, the press stays spoiled while any modifier is held, even one not in the shortcut.
        {"Fn",
         {{"mod", leftShift, true, 0, "", false}, {"mod", leftShift, false, 1, "", false},
          {"mod", fn, true, 2, "down", false}, {"key", keyA, true, 3, "cancel", false},
          {"mod", leftShift, true, 4, "", false}, {"mod", fn, false, 5, "", false}, {"mod", fn, true, 6, "", false},
          {"mod", leftShift, false, 7, "", false}, {"mod", fn, false, 8, "", false}, {"mod", fn, true, 9, "down", false}}},
        // A key pressed while only some of the shortcut's modifiers are held spoils nothing.
        {"Control+Alt",
         {{"mod", leftControl, true, 0, "", false}, {"key", keyA, true, 1, "", false},
          {"mod", leftAlt, true, 2, "down", false}}},
        // Named twice, a modifier is one part held by one key.
        {"Shift+Shift", {{"mod", rightShift, true, 0, "down", false}, {"mod", rightShift, false, 1, "up", false}}},
    };
    for (const auto& c : cases) play(c.keys, c.steps);
}

TEST(HotkeyMatcher, ShortcutParsing) {
    EXPECT_EQ(HotkeyMatcher("F13").parts().size(), 0u);
    EXPECT_EQ(HotkeyMatcher("++Command+++Space+").parts().size(), 1u);
    EXPECT_FALSE(HotkeyMatcher("Control+Alt").shortcutKey().has_value());
    EXPECT_EQ(HotkeyMatcher("\\").shortcutKey(), 42);
    EXPECT_EQ(HotkeyMatcher("`").shortcutKey(), 50);
    const struct {
        const char* keys;
        const char* message;
    } bad[] = {
        {"+", "--keys is empty"},
        {"++", "--keys is empty"},
        {"command+a", "Unknown key 'a'"},
        {"Hyper+A", "Unknown modifier 'Hyper'"},
        {"F13+Alt", "Unknown modifier 'F13'"},  // the last piece is a modifier, so F13 must be one too
        {"Bogus+space", "Unknown key 'space'"},  // the last piece is judged first
        {"Command+ Space", "Unknown key ' Space'"},
    };
    for (const auto& c : bad) {
        try {
            HotkeyMatcher matcher(c.keys);
            ADD_FAILURE() << c.keys << " was accepted";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.code, "usage") << c.keys;
            EXPECT_EQ(error.message, c.message) << c.keys;
        }
    }
}

TEST(HotkeyCommand, UsageAndTrustErrors) {
    const struct {
        std::vector<std::string> words;
        std::optional<std::string> display;
        std::string err;
        int exit;
    } cases[] = {
        {{"hotkey"}, ":97", R"({"error":{"code":"usage","message":"Missing --keys"}})", 2},
        {{"hotkey", "--keys", "+"}, ":97", R"({"error":{"code":"usage","message":"--keys is empty"}})", 2},
        {{"hotkey", "--keys", "Space"}, std::nullopt,
         R"({"error":{"code":"not_trusted","message":"Hold to talk needs Accessibility access."}})", 10},
        {{"hotkey", "--keys", "Space"}, ":97",
         R"({"error":{"code":"not_trusted","message":"Hold to talk needs Accessibility access."}})", 10},
    };
    for (const auto& c : cases) {
        test::EngineOptions options;
        options.env["DISPLAY"] = c.display;
        const auto run = test::runEngine(c.words, options);
        EXPECT_EQ(run.exitCode, c.exit) << c.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err + "\n");
    }
}

bool waitFor(test::EngineProcess& engine, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (engine.outSoFar().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int xdotool(const std::string& display, const std::string& arguments) {
    return std::system(("DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1").c_str());
}

TEST(HotkeyCommand, ReportsTheShortcutAndKeepsItsKeyFromTheFocusedWindow) {
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    test::KeyRecorderWindow window(server.display());
    ASSERT_TRUE(window.ready());

    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    options.keepInputOpen = true;
    test::EngineProcess engine({"hotkey", "--keys", "Command+Shift+Space"}, options);
    ASSERT_TRUE(waitFor(engine, "{\"event\":\"ready\"}\n", 60s)) << engine.outSoFar();

    ASSERT_EQ(xdotool(server.display(), "keydown super keydown shift key space keyup shift keyup super"), 0);
    ASSERT_TRUE(waitFor(engine, "{\"event\":\"up\"}\n", 60s)) << engine.outSoFar();
    // Without the modifiers the same key reaches the window and nothing is reported.
    ASSERT_EQ(xdotool(server.display(), "key space"), 0);

    const auto seen = window.events(1500ms);
    EXPECT_EQ(seen, (std::vector<std::string>{"press Super_L", "press Shift_L", "release Shift_L", "release Super_L",
                                              "press space", "release space"}));
    engine.send("stop\n");
    const auto run = engine.wait(60s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "{\"event\":\"ready\"}\n{\"event\":\"down\"}\n{\"event\":\"up\"}\n");
}

TEST(HotkeyCommand, ARefusedGrabIsNoWatch) {
    // Another client holds the shortcut's key: the engine cannot hold its presses back.
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    test::KeyRecorderWindow other(server.display());
    ASSERT_TRUE(other.ready());
    ASSERT_TRUE(other.grabKey("space"));
    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    options.keepInputOpen = true;
    test::EngineProcess engine({"hotkey", "--keys", "Command+Space"}, options);
    const auto run = engine.wait(60s);
    EXPECT_EQ(run.exitCode, 10);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, R"({"error":{"code":"not_trusted","message":"Hold to talk needs Accessibility access."}})" "\n");
}

TEST(HotkeyCommand, LosingTheDisplayEndsTheWatchQuietly) {
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    options.keepInputOpen = true;
    test::EngineProcess engine({"hotkey", "--keys", "Command+Space"}, options);
    ASSERT_TRUE(waitFor(engine, "{\"event\":\"ready\"}\n", 60s)) << engine.outSoFar();
    server.stop();
    // No line of Xlib's own on the error channel, which carries the engine's JSON alone.
    const auto run = engine.wait(60s);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
}

TEST(HotkeyCommand, EndOfInputEndsIt) {
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    const auto run = test::runEngine({"hotkey", "--keys", "Fn"}, options);  // standard input is empty
    EXPECT_EQ(run.exitCode, 0) << run.err;
}

}  // namespace
}  // namespace quillet
