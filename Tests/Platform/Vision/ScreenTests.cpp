// Windows, capture and text recognition on a private X server.
#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Vision/Screen.hpp"
#include "Support/TempDir.hpp"
#include "Support/X11/TextWindow.hpp"
#include "Support/X11/XvfbServer.hpp"

namespace platform::vision {
namespace {

using quillet::test::TextWindow;

TEST(Screen, FindsAWindowAndReadsItsNames) {
    quillet::test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    quillet::test::ScopedEnv display("DISPLAY", server.display());
    TextWindow call(server.display(), 900, 600, "zoom", "Zoom Meeting",
                    {{40, 100, "Ada Lovelace", false}, {500, 100, "Alan Turing", false}, {40, 400, "Grace Hopper", false}},
                    50, 60);
    ASSERT_TRUE(call.ready());
    ASSERT_TRUE(screenCaptureAllowed());

    auto screen = Screen::open();
    ASSERT_TRUE(screen);
    const auto windows = screen->windows();
    const auto found = std::find_if(windows.begin(), windows.end(),
                                    [](const Window& w) { return w.className == "zoom"; });
    ASSERT_NE(found, windows.end());
    EXPECT_EQ(found->title, "Zoom Meeting");
    EXPECT_TRUE(found->isOnScreen);
    EXPECT_EQ(found->frame.width, 900);
    EXPECT_EQ(found->frame.height, 600);
    EXPECT_EQ(found->frame.x, 50);
    EXPECT_EQ(found->processIdentifier, getpid());

    const GreyImage image = screen->capture(*found, 1800, 1200);
    ASSERT_EQ(image.pixels.size(), 1800u * 1200u);
    std::vector<std::string> lines;
    for (const auto& line : recognizeText(image)) {
        lines.push_back(line.text);
        EXPECT_GT(line.boundingBox.height, 0.0);
        EXPECT_LE(line.boundingBox.height, 0.06) << line.text;
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Ada Lovelace", "Alan Turing", "Grace Hopper"}));
}

TEST(Screen, ALostDisplayFailsTheCallAndNotTheProcess) {
    quillet::test::XvfbServer server;
    if (!server.running()) GTEST_SKIP() << server.why();
    quillet::test::ScopedEnv display("DISPLAY", server.display());
    auto screen = Screen::open();
    ASSERT_TRUE(screen);
    Window window;
    window.id = 1;
    server.stop();
    EXPECT_THROW(screen->windows(), VisionError);
    EXPECT_THROW(screen->capture(window, 100, 100), VisionError);
}

TEST(Screen, WithoutADisplayNothingIsAllowed) {
    quillet::test::ScopedEnv display("DISPLAY", ":97");
    EXPECT_FALSE(screenCaptureAllowed());
    EXPECT_THROW(recognizeText(GreyImage{2, 2, {1, 2, 3}}), VisionError);
}

}  // namespace
}  // namespace platform::vision
