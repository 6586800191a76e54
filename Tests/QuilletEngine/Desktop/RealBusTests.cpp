#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DesktopFixture.hpp"
#include "QuilletEngine/AX.hpp"
#include "QuilletEngine/ActiveSpeakerCommand.hpp"
#include "QuilletEngine/ZoomReader.hpp"
#include "Support/Accessibility/AtspiSession.hpp"

namespace quillet {
namespace {

// The dump and the readers against a GTK window on a real accessibility bus, through the system
// desktop: one test, since the process meets the bus once.
TEST(RealAccessibilityBus, DumpAndReadersSeeAGtkWindow) {
    test::AtspiSession session("zoom", "Zoom Meeting", {"Talking: Ann Lee", "Mute"});
    if (!session.skipReason().empty()) GTEST_SKIP() << session.skipReason();
    auto desktop = platform::accessibility::systemDesktop();
    for (int i = 0; i < 600 && desktop->runningApplications("zoom").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::string printed;
    {
        test::CapturedChannel channel;
        ActiveSpeakerCommand::dump(Args({"ax-dump", "--app", "zoom"}), *desktop, std::chrono::milliseconds(0));
        printed = channel.text();
    }
    EXPECT_TRUE(printed.starts_with(R"({"depth":0,"role":"AXApplication","texts":["zoom"]})" "\n")) << printed;
    EXPECT_NE(printed.find(R"({"depth":1,"role":"AXWindow","texts":["Zoom Meeting"]})" "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find(R"("role":"AXStaticText","texts":["Talking: Ann Lee","Talking: Ann Lee"]})"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find(R"("role":"AXButton","texts":["Leave"]})"), std::string::npos) << printed;

    // The Zoom reader finds the meeting window and its talking label; the label's name and text are both
    // read, so the name comes twice.
    const auto apps = desktop->runningApplications("zoom");
    ASSERT_EQ(apps.size(), 1u);
    const ZoomReader reader({"zoom"});
    const auto candidates = reader.candidates(AX::windows(desktop->applicationElement(apps[0].processIdentifier)), "zoom");
    ASSERT_EQ(candidates.size(), 1u);
    const auto scan = reader.scan(candidates, "zoom");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->names, (std::vector<std::string>{"Ann Lee", "Ann Lee"}));
    EXPECT_EQ(scan->refresh(), (std::vector<std::string>{"Ann Lee", "Ann Lee"}));
}

}  // namespace
}  // namespace quillet
