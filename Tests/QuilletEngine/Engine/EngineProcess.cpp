#include "EngineProcess.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "Support/TempDir.hpp"

namespace quillet::test {

std::filesystem::path enginePath() {
    if (const char* dir = std::getenv("QUILLET_BUILD_DIR"); dir && *dir) return std::filesystem::path(dir) / "quillet-engine";
    return QUILLET_ENGINE_PROGRAM;
}

EngineRun runEngine(const std::vector<std::string>& args, const EngineOptions& options) {
    TempDir scratch("engine-run");
    const auto outPath = scratch / "out";
    const auto errPath = scratch / "err";
    const auto inPath = scratch / "in";
    writeFile(inPath, options.input.value_or(""));
    const std::string program = options.program.value_or(enginePath()).string();

    int deadPipe[2] = {-1, -1};
    if (options.closedStdout || options.closedStderr) {
        if (pipe(deadPipe) != 0) throw std::runtime_error("pipe failed");
        close(deadPipe[0]);  // nobody will ever read: every write fails with EPIPE
    }

    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        for (const auto& [name, value] : options.env) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(127);
        const int in = open(inPath.c_str(), O_RDONLY);
        const int out = options.closedStdout ? deadPipe[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = options.closedStderr ? deadPipe[1] : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (deadPipe[1] >= 0) close(deadPipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EngineRun result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!options.closedStdout) result.out = readFile(outPath);
    if (!options.closedStderr) result.err = readFile(errPath);
    return result;
}

}  // namespace quillet::test
