#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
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
        ASSERT_NE(run.err.find("libc.so"), std::string::npos) << "the loader listed nothing:\n" << run.err;
        for (const char* library : {"libcurl", "libssl", "libcrypto", "libtorch", "libavformat"}) {
            EXPECT_EQ(run.err.find(library), std::string::npos) << words.front() << " loads " << library;
        }
    }
}

// The program carries the libraries that every command links and sits at a fixed address, so a command
// that opens no backend starts with the C library alone: each shared library costs a start-up as long as
// the program's own.
TEST(EngineStartup, CommandsWithoutBackendsLoadOnlyTheCLibrary) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an instrumented engine keeps the C++ runtime shared for the sanitizers' allocator";
#endif
    test::TempDir temp;
    test::EngineOptions options;
    options.env = {{"LD_DEBUG", "libs"}, {"QUILLET_MODELS_DIR", (temp / "models").string()}};
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--version"}, {"models", "status"}}) {
        const auto run = test::runEngine(words, options);
        ASSERT_EQ(run.exitCode, 0) << words.front();
        std::set<std::string> loaded;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("calling init: ");
            if (at == std::string::npos) continue;
            const std::string name = std::filesystem::path(line.substr(at + 14)).filename().string();
            if (!name.starts_with("ld-linux")) loaded.insert(name);  // the loader itself
        }
        EXPECT_EQ(loaded, (std::set<std::string>{"libc.so.6", "libm.so.6"})) << words.front();
    }
}

}  // namespace
}  // namespace quillet
