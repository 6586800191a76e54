// The call window's text: choosing the window, keeping name-sized lines, the screen-names command on a
// private X server, and the recording's side file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "EngineProcess.hpp"
#include "QuilletEngine/CallApplications.hpp"
#include "QuilletEngine/ScreenNameWatcher.hpp"
#include "QuilletEngine/ScreenReader.hpp"
#include "QuilletEngine/SideWatchers.hpp"
#include "Support/TempDir.hpp"
#include "Support/X11/TextWindow.hpp"
#include "Support/X11/XvfbServer.hpp"

namespace quillet {
namespace {

using platform::vision::Window;
using namespace std::chrono_literals;

// Builds a window of the given class, size, title and visibility with its frame at the origin.
// Every other field keeps its default, so the process identifier is unset.
Window window(std::string app, double width, double height, std::string title = "", bool onScreen = true) {
    Window w;
    w.className = std::move(app);
    w.frame = {0, 0, width, height};
    w.title = std::move(title);
    w.isOnScreen = onScreen;
    return w;
}

// Reports the class and width of the window that callWindow picks, or "none". A single string
// therefore shows both which application won and which of its windows.
std::string chosen(const std::vector<Window>& windows,
                   const std::optional<std::string>& preferred = std::nullopt) {
    const auto found = ScreenReader::callWindow(windows, preferred);
    return found ? *found->className + " " + std::to_string(static_cast<int>(found->frame.width)) : "none";
}

TEST(ScreenReader, ChoosesTheLargestEligibleWindow) {
    const std::string browser = *Browsers::ids().begin();
    EXPECT_EQ(chosen({window("zoom", 500, 400), window("zoom", 1200, 800)}), "zoom 1200");
    // Each window has a large area but is refused, so the limit is on width and height separately:
    // a width of 399 or a height of 299 fails.
    EXPECT_EQ(chosen({window("zoom", 399, 1000), window("zoom", 1000, 299)}), "none");
    EXPECT_EQ(chosen({window("zoom", 1200, 800, "", false)}), "none");
    // A browser window is eligible only when its title begins with "Meet - " in that case. Naming
    // the browser as preferred, as in the "Inbox" case, lifts that rule.
    EXPECT_EQ(chosen({window(browser, 1000, 800, "Meet - abc-defg-hij")}), browser + " 1000");
    EXPECT_EQ(chosen({window(browser, 1000, 800, "meet - abc")}), "none");  // case matters
    EXPECT_EQ(chosen({window(browser, 1000, 800, "Inbox")}, browser), browser + " 1000");
    EXPECT_EQ(chosen({window("notes", 1000, 800)}), "none");
    EXPECT_EQ(chosen({window("notes", 1000, 800)}, "notes"), "notes 1000");
    // Equal areas: the first in window order wins.
    EXPECT_EQ(chosen({window("zoom", 800, 600), window(CallApplications::teams, 600, 800)}), "zoom 800");
    // A window with no class name must never be chosen. The chosen helper dereferences className
    // and relies on this.
    Window unnamed = window("", 1200, 800);
    unnamed.className.reset();
    EXPECT_EQ(chosen({unnamed}), "none");
}

TEST(ScreenReader, WindowsGoByTheirProcesssAccessibleNameElseTheirClass) {
    // A browser's window class differs from the name the accessibility bus gives its process.
    const std::string browser = *Browsers::ids().begin();
    Window meet = window("Google-chrome", 1000, 800, "Meet - abc-defg-hij");
    meet.processIdentifier = 4242;
    const std::map<std::int32_t, std::string> names = {{4242, browser}};
    // With the map from process identifier 4242 to the browser's name, the window counts as the
    // browser. Without the map it falls back to its class name, and that class is not a call
    // application, so callWindow finds nothing.
    EXPECT_EQ(ScreenReader::application(meet, names), browser);
    EXPECT_EQ(ScreenReader::application(meet), "Google-chrome");
    ASSERT_TRUE(ScreenReader::callWindow({meet}, std::nullopt, names));
    EXPECT_FALSE(ScreenReader::callWindow({meet}, std::nullopt));
    // The readers' applications, browsers left out.
    const auto calls = ScreenReader::callApplications();
    EXPECT_TRUE(calls.contains(CallApplications::zoom));
    EXPECT_TRUE(calls.contains(CallApplications::teams));
    for (const auto& id : Browsers::ids()) EXPECT_FALSE(calls.contains(id)) << id;
}

TEST(ScreenReader, KeepsNameSizedLinesInOrderUnchanged) {
    using platform::vision::RecognizedText;
    // Only "SHARED SCREEN", whose box is 0.5 by 0.061, is dropped. The kept lines differ in their
    // last box value (0.03, 0.06, 0.02) and in confidence (90, 40, 95). They stay in order,
    // duplicated, and keep their spaces.
    const std::vector<RecognizedText> observations = {{"Ada", {0, 0, 0.1, 0.03}, 90},
                                                      {"SHARED SCREEN", {0, 0, 0.5, 0.061}, 90},
                                                      {" Ada ", {0, 0, 0.1, 0.06}, 40},
                                                      {"Ada", {0, 0, 0.1, 0.02}, 95}};
    EXPECT_EQ(ScreenReader::nameLines(observations), (std::vector<std::string>{"Ada", " Ada ", "Ada"}));
}

TEST(ScreenNamesCommand, ReadsTheCallWindowOrSaysThereIsNone) {
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    // "notes" is not a call application, so the bare command finds no window. It still exits with
    // 0, prints nothing on standard output and writes one line to standard error.
    test::TextWindow notes(server.display(), 700, 700, "notes", "Notes", {{40, 100, "Shopping list", false}},
                           0, 0);
    ASSERT_TRUE(notes.ready());
    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();

    auto run = test::runEngine({"screen-names"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "no call window on screen\n");

    run = test::runEngine({"screen-names", "--app", "notes"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // With --app, the preferred window is read and printed as one JSON line. The one-off command
    // always reports t as 0.
    EXPECT_EQ(run.out, R"({"t":0,"app":"notes","lines":["Shopping list"]})"
                       "\n");

    test::TextWindow call(server.display(), 1000, 640, "zoom", "Zoom Meeting",
                          {{40, 100, "Ada Lovelace", false},
                           {560, 100, "Alan Turing", false},
                           {40, 420, "Grace Hopper", false}},
                          100, 50);
    ASSERT_TRUE(call.ready());
    run = test::runEngine({"screen-names"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto shot = nlohmann::json::parse(run.out);
    EXPECT_EQ(shot["t"], 0);
    EXPECT_EQ(shot["app"], "zoom");
    auto lines = shot["lines"].get<std::vector<std::string>>();
    // Sorted before comparing because the test does not rely on the order in which the three names
    // are read.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Ada Lovelace", "Alan Turing", "Grace Hopper"}));
}

TEST(ScreenNamesCommand, ReadsTheVisiblePartOfACallWindowOverTheScreensEdge) {
    // The screen is 1280 wide: a third of this window is off it, and a larger one wholly so.
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    // The call window spans x 680 to 1580, so 300 of its 900 pixels are off the screen. The away
    // window starts at 1400 and is larger by area (1000 by 700), so choosing it instead would show
    // that off-screen windows were not ruled out.
    test::TextWindow call(server.display(), 900, 600, "zoom", "Zoom Meeting",
                          {{40, 100, "Ada Lovelace", false}, {40, 400, "Grace Hopper", false}}, 680, 100);
    test::TextWindow away(server.display(), 1000, 700, "zoom", "Zoom", {{40, 100, "Alan Turing", false}},
                          1400, 0);
    ASSERT_TRUE(call.ready());
    ASSERT_TRUE(away.ready());
    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    const auto run = test::runEngine({"screen-names"}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto lines = nlohmann::json::parse(run.out)["lines"].get<std::vector<std::string>>();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Ada Lovelace", "Grace Hopper"}));
}

TEST(ScreenNamesCommand, WithoutTheScreenItIsAUsageError) {
    test::EngineOptions options;
    // DISPLAY names :97, which the test expects no server to answer. The command then fails with
    // exit code 2 and a usage error in JSON on standard error.
    options.env["DISPLAY"] = ":97";
    const auto run = test::runEngine({"screen-names", "--app", "zoom"}, options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, R"({"error":{"code":"usage","message":"needs Screen Recording"}})"
                       "\n");
}

TEST(ScreenNameWatcher, TakesOverdueShotsAtOnceAndNoneAfterStop) {
    std::mutex lock;
    std::vector<ScreenShotEvent> shots;
    std::atomic<int> reads = 0;  // counted on the watcher's thread, read on this one
    // Started 95 s after the recording began: the 30 s and 90 s shots are overdue, the first read fails.
    ScreenNameWatcher watcher(
        std::chrono::system_clock::now() - 95s, std::string("zoom"),
        [&](const ScreenShotEvent& event) {
            std::lock_guard guard(lock);
            shots.push_back(event);
        },
        [&](const std::optional<std::string>& preferred)
            -> std::optional<std::pair<std::string, std::vector<std::string>>> {
            EXPECT_EQ(preferred, "zoom");
            // The first read throws. The watcher must survive this and read again, and it records
            // no event for the failed read.
            if (++reads == 1) throw std::runtime_error("capture failed");
            return std::make_pair(std::string("zoom"), std::vector<std::string>{"Ada"});
        });
    watcher.start();
    // Polls for up to 6000 × 10 ms, which is 60 s, until the second read has happened.
    for (int i = 0; i < 6000 && reads < 2; ++i) std::this_thread::sleep_for(10ms);
    const auto stopAsked = std::chrono::steady_clock::now();
    watcher.stop();
    // The 300 s wait ends at once; the margin is for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 60s);
    ASSERT_EQ(reads.load(), 2);
    // The 30 s and 90 s shots are both overdue, yet exactly two reads happen and only the
    // successful one produces an event. Its t is in milliseconds from the recording's start, so it
    // falls between 95000 and 105000.
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_GE(shots[0].t, 95000);
    EXPECT_LT(shots[0].t, 105000);
    EXPECT_EQ(shots[0].lines, std::vector<std::string>{"Ada"});
}

TEST(ScreenNameWatcher, TheRecordingsMakersNeedTheirServices) {
    // Without a display or an accessibility bus a recording simply gets no side files.
    test::TempDir dir;
    test::ScopedEnv display("DISPLAY", ":97");
    test::ScopedEnv bus("AT_SPI_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session").string());
    // installed() must provide both makers. Each one returns nullptr here because the display and
    // both bus addresses point at nothing, and the screen-names file must not be created.
    const SideWatchers watchers = SideWatchers::installed();
    ASSERT_TRUE(watchers.speakers && watchers.screenNames);
    EXPECT_EQ(watchers.screenNames(dir.path(), std::chrono::system_clock::now(), std::nullopt), nullptr);
    EXPECT_EQ(watchers.speakers(dir.path(), std::chrono::system_clock::now()), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "screen-names.jsonl"));
}

TEST(ScreenNameWatcher, SideFileIsAppendedToAndNeedsTheScreen) {
    test::TempDir dir;
    {
        test::ScopedEnv display("DISPLAY", ":97");
        EXPECT_EQ(ScreenNameWatcher::toFile(dir.path(), std::chrono::system_clock::now(), std::nullopt),
                  nullptr);
    }
    test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    test::ScopedEnv display("DISPLAY", server.display());
    // An earlier line already sits in the side file, so the test can check that the watcher
    // appends rather than truncates.
    test::writeFile(dir / "screen-names.jsonl", "{\"old\":1}\n");
    // A recording folder that does not exist yields no watcher, even though a screen is available.
    EXPECT_EQ(ScreenNameWatcher::toFile(dir / "missing", std::chrono::system_clock::now(), std::nullopt),
              nullptr);
    auto watcher =
        ScreenNameWatcher::toFile(dir.path(), std::chrono::system_clock::now() - 100s, std::nullopt);
    ASSERT_NE(watcher, nullptr);
    test::TextWindow call(server.display(), 800, 700, "zoom", "Zoom", {{40, 100, "Ada Lovelace", false}});
    ASSERT_TRUE(call.ready());
    watcher->start();
    const auto linesWritten = [&] {
        const std::string text = test::readFile(dir / "screen-names.jsonl");
        return std::count(text.begin(), text.end(), '\n');
    };
    // Reading the screen can take seconds on a busy machine: wait for the lines, not for a set time.
    for (int i = 0; i < 18000 && linesWritten() < 3; ++i) std::this_thread::sleep_for(10ms);
    watcher->stop();
    const std::string text = test::readFile(dir / "screen-names.jsonl");
    // The old line must stay first, unchanged, followed by the watcher's lines, each starting with
    // its t field.
    ASSERT_TRUE(text.starts_with("{\"old\":1}\n{\"t\":")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_NE(text.find(R"("app":"zoom","lines":["Ada Lovelace"]})"
                        "\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace quillet
