// Start-up of the engine as a whole process (the application starts one per job), beside a bare C++
// program started the same way in the same run. Heavy libraries are opened on first use, so a command
// that needs none of them should cost little more than the bare program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded and returns its wall time in milliseconds (-1 on failure).
double timedRun(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The engine's models folder: an empty one of the run's own, so `models status` reads no user data.
const fs::path& modelsFolder() {
    static const fs::path folder = [] {
        const fs::path dir = fs::temp_directory_path() / ("quillet-startup-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("QUILLET_MODELS_DIR", dir.c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(modelsFolder(), ignored);
        });
        return dir;
    }();
    return folder;
}

// The engine and the bare program take turns, each going first every other round, so that machine load
// falls on both alike; the ratio is of the medians.
void startupAgainstBareProgram(benchmark::State& state, std::vector<std::string> engineWords) {
    modelsFolder();
    engineWords.insert(engineWords.begin(), QUILLET_ENGINE_PROGRAM);
    const std::vector<std::string> bareWords{QUILLET_BARE_PROGRAM};
    std::vector<double> engine, bare;
    int round = 0;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool engineNow = (turn == 0) == (round % 2 == 0);
            const double ms = timedRun(engineNow ? engineWords : bareWords);
            if (ms < 0) {
                state.SkipWithError("a program failed");
                return;
            }
            (engineNow ? engine : bare).push_back(ms);
        }
        ++round;
    }
    state.counters["engine_ms"] = median(engine);
    state.counters["bare_cpp_ms"] = median(bare);
    state.counters["engine_over_bare_cpp"] = median(engine) / median(bare);
}

void BM_VersionAgainstBareCppProgram(benchmark::State& state) { startupAgainstBareProgram(state, {"--version"}); }
void BM_ModelsStatusAgainstBareCppProgram(benchmark::State& state) {
    startupAgainstBareProgram(state, {"models", "status"});
}

}  // namespace

BENCHMARK(BM_VersionAgainstBareCppProgram)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelsStatusAgainstBareCppProgram)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
