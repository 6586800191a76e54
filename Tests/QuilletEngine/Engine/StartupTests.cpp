#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineProcess.hpp"
#include "Support/TempDir.hpp"

namespace quillet {
namespace {

// Commands that need no network, model or audio keep the heavy libraries off their start: those open
// on first use. The dynamic loader lists what it loads (LD_DEBUG=libs) on standard error.
TEST(EngineStartup, CommandsWithoutTransfersLoadNeitherTheNetworkStackNorLibcrypto) {
    test::TempDir temp;
    test::EngineOptions options;
    options.env = {{"LD_DEBUG", "libs"}, {"QUILLET_MODELS_DIR", (temp / "models").string()}};
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--version"}, {"models", "status"}}) {
        const auto run = test::runEngine(words, options);
        ASSERT_EQ(run.exitCode, 0) << words.front();
        ASSERT_NE(run.err.find("libstdc++"), std::string::npos) << "the loader listed nothing:\n" << run.err;
        for (const char* library : {"libcurl", "libssl", "libcrypto", "libtorch", "libavformat"}) {
            EXPECT_EQ(run.err.find(library), std::string::npos) << words.front() << " loads " << library;
        }
    }
}

}  // namespace
}  // namespace quillet
