// The desktop commands as processes, on a machine without an accessibility bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "EngineProcess.hpp"
#include "Platform/Accessibility/Desktop.hpp"
#include "Support/Accessibility/AtspiSession.hpp"

namespace quillet {
namespace {

test::EngineOptions withoutBus() {
    test::EngineOptions options;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
        options.env[name] = std::nullopt;
    }
    return options;
}

TEST(DesktopCommands, WithoutTheAccessibilityBusTheyAreNotTrusted) {
    const std::string line =
        R"({"error":{"code":"not_trusted","message":"Accessibility is off for the app that runs this."}})" "\n";
    for (const std::vector<std::string>& words : {std::vector<std::string>{"ax-dump", "--app", "zoom"},
                                                  std::vector<std::string>{"ax-dump"},
                                                  std::vector<std::string>{"active-speaker"}}) {
        auto options = withoutBus();
        options.input = "stop\n";
        const auto run = test::runEngine(words, options);
        EXPECT_EQ(run.exitCode, 10) << words[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, line);
    }
}

// The command end to end on a real bus: the GTK window's talking label is one event, and the end of
// standard input stops the watch with the closing event.
TEST(DesktopCommands, ActiveSpeakerReportsARealWindowUntilStopped) {
    test::AtspiSession session("zoom", "Zoom Meeting", {"Talking: Ann Lee (Host)"});
    if (!session.skipReason().empty()) GTEST_SKIP() << session.skipReason();
    // The engine scans once before it reads "stop": the window must be known to the bus by then.
    auto desktop = platform::accessibility::systemDesktop();
    for (int i = 0; i < 600 && desktop->runningApplications("zoom").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    test::EngineProcess engine({"active-speaker"}, [] {
        test::EngineOptions options;
        options.input = "status\nStop\n  stop  \n";
        return options;
    }());
    const auto run = engine.wait(std::chrono::seconds(30));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto first = run.out.find("\n");
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_TRUE(run.out.substr(first + 1).ends_with(R"(,"app":"zoom","names":[]})" "\n")) << run.out;
    EXPECT_NE(run.out.substr(0, first).find(R"(,"app":"zoom","names":["Ann Lee"]})"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
}

}  // namespace
}  // namespace quillet
