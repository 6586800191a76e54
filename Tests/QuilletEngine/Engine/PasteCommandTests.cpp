// The paste keystroke as a focused window on a private X server receives it.
#include <gtest/gtest.h>

#include "EngineProcess.hpp"
#include "Support/X11/KeyRecorderWindow.hpp"
#include "Support/X11/XvfbServer.hpp"

namespace quillet {
namespace {

using test::runEngine;

// The exact stderr expected when nothing can be typed: one not_trusted error object and its
// newline, with exit status 10.
const std::string notTrusted =
    R"({"error":{"code":"not_trusted","message":"Quillet needs Accessibility access to type for you."}})"
    "\n";

TEST(PasteCommand, TypesControlVIntoTheFocusedWindow) {
    test::XvfbServer server;
    // Without a private X server the test is skipped rather than failed.
    if (!server.running()) GTEST_SKIP() << server.why();
    test::KeyRecorderWindow window(server.display());
    ASSERT_TRUE(window.ready());

    test::EngineOptions options;
    options.env["DISPLAY"] = server.display();
    const auto run = runEngine({"paste"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "{\"pasted\":true}\n");
    // Control_L is pressed first and released last, and v is pressed and released while ctrl is
    // held.
    EXPECT_EQ(window.events(std::chrono::milliseconds(300)),
              (std::vector<std::string>{"press Control_L", "press v ctrl", "release v ctrl", "release Control_L ctrl"}));
}

TEST(PasteCommand, WithoutAKeyboardToTypeOnIsNotTrusted) {
    // With or without "--prompt": nothing is shown and nothing typed.
    for (const auto& words : {std::vector<std::string>{"paste"}, std::vector<std::string>{"paste", "--prompt"}}) {
        // DISPLAY is either unset or set to ":97". All four runs must print nothing on stdout and
        // give the same error line.
        for (const std::optional<std::string>& display : {std::optional<std::string>{}, std::optional<std::string>{":97"}}) {
            test::EngineOptions options;
            options.env["DISPLAY"] = display;
            const auto run = runEngine(words, options);
            EXPECT_EQ(run.exitCode, 10);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, notTrusted);
        }
    }
}

}  // namespace
}  // namespace quillet
