// The desktop commands as processes, on a machine without an accessibility bus.
#include <gtest/gtest.h>

#include "EngineProcess.hpp"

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
                                                  std::vector<std::string>{"ax-dump"}}) {
        auto options = withoutBus();
        options.input = "";
        const auto run = test::runEngine(words, options);
        EXPECT_EQ(run.exitCode, 10) << words[0];
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, line);
    }
}

}  // namespace
}  // namespace quillet
