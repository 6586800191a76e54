#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet::test {

struct EngineRun {
    int exitCode = -1;  // -1 when the process did not exit normally
    int signal = 0;     // the signal that ended it, if one did
    std::string out;    // the JSON channel
    std::string err;
    double processorSeconds = 0;  // user and system time of all its threads
    long peakKilobytes = 0;       // the largest resident size it reached
};

struct EngineOptions {
    std::optional<std::string> input;  // standard input's whole text; closed at once when absent
    // Standard input is a pipe the test writes to (EngineProcess::send) and closes (closeInput) instead.
    bool keepInputOpen = false;
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
    std::optional<std::filesystem::path> cwd;
    std::optional<std::filesystem::path> program;  // another copy of the engine than the build's
    // Standard output or standard error is a pipe whose reader has gone.
    bool closedStdout = false;
    bool closedStderr = false;
    // The working folder is removed once the program is in it (`cwd` must be set).
    bool removedCwd = false;
    // A full disk: the program runs in a mount namespace of its own where this folder is a tiny file
    // system already filled, so that writing in it fails with ENOSPC. When the namespace or the mount
    // cannot be made, the program does not start and the run ends with `fullDiskUnavailable`.
    std::optional<std::filesystem::path> fullFolder;
    // A limit on the program's address space (RLIMIT_AS), so that an allocation past it fails.
    std::optional<std::uint64_t> addressSpaceBytes;
    // Heavy work (the committed models): runEngine bounds the run by the processor time it uses, which
    // other work on a busy machine cannot eat into, and its wall-clock limit only catches a program that
    // hangs without working.
    std::optional<double> processorSecondsLimit;
};

// The exit code of a run whose `fullFolder` could not be made (the test then skips).
constexpr int fullDiskUnavailable = 126;

inline EngineOptions inFolder(const std::filesystem::path& folder) {
    EngineOptions options;
    options.cwd = folder;
    return options;
}

std::filesystem::path enginePath();
EngineRun runEngine(const std::vector<std::string>& args, const EngineOptions& options = {});

// The program started without waiting for it, for tests that act on it while it runs. Like every run
// here, it starts with each signal at its default action and none blocked.
class EngineProcess {
  public:
    EngineProcess(const std::vector<std::string>& args, const EngineOptions& options = {});
    // Kills a program still running.
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // With keepInputOpen: writes to the program's standard input, and closes it.
    void send(const std::string& text);
    void closeInput();
    // The JSON channel as far as it was written.
    std::string outSoFar() const;
    // Waits for the end; after `limit`, or once the program has used more than `processorSecondsLimit`
    // of processor time, it is killed and the run comes back with SIGKILL.
    EngineRun wait(std::chrono::milliseconds limit = std::chrono::minutes(2),
                   std::optional<double> processorSecondsLimit = std::nullopt);
    // Processor time the running program has used so far, all its threads together.
    double processorSeconds() const;

  private:
    std::unique_ptr<struct EngineScratch> scratch_;
    EngineOptions options_;
    pid_t pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    double reapedProcessorSeconds_ = 0;
    long reapedPeakKilobytes_ = 0;
};

}  // namespace quillet::test
