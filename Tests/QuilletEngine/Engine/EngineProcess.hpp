#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {

struct EngineRun {
    int exitCode = -1;  // -1 when the process did not exit normally
    std::string out;    // the JSON channel
    std::string err;
};

struct EngineOptions {
    std::optional<std::string> input;  // standard input's whole text; closed at once when absent
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> program;  // another copy of the engine than the build's
    // Standard output or standard error is a pipe whose reader has gone.
    bool closedStdout = false;
    bool closedStderr = false;
};

inline EngineOptions inFolder(const std::filesystem::path& folder) {
    EngineOptions options;
    options.cwd = folder;
    return options;
}

std::filesystem::path enginePath();
EngineRun runEngine(const std::vector<std::string>& args, const EngineOptions& options = {});

}  // namespace quillet::test
