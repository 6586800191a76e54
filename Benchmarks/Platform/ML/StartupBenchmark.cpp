// Start-up time and peak resident memory of a program linking platform::ml (no model loaded), against
// the same program linked to LibTorch and a bare C++ program. Each run is a fresh process; the figures
// are medians over the runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Passed to posix_spawn so the child inherits this process's environment, including the variable
// runOnce sets.
extern char** environ;

namespace {

// Runs the program once; with `peakKilobytes` set it asks the probe for its own peak resident size.
double runOnce(const std::string& program, double* peakKilobytes) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
    // end.
    if (peakKilobytes) {
        if (pipe(pipeFds) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        // Set only around the spawn, so the child inherits it and the probe prints VmHWM. Runs
        // without a peak request do not see it.
        setenv("QUILLET_PROBE_REPORT_RSS", "1", 1);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (peakKilobytes) {
        unsetenv("QUILLET_PROBE_REPORT_RSS");
        // The parent must close its write end, or read would never see EOF after the child exits.
        close(pipeFds[1]);
    }
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (peakKilobytes) {
        std::string text;
        char buffer[256];
        ssize_t n = 0;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        close(pipeFds[0]);
        *peakKilobytes = std::strtod(text.c_str(), nullptr);
    }
    // Returns -1 if the spawn failed or the child did not exit normally with status 0.
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Sorts a copy and returns the upper median: 4 values give index 2. An empty list gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void startup(benchmark::State& state, const char* name) {
    // The probe programs are expected beside this benchmark's own executable.
    const auto program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
    std::vector<double> times;
    std::vector<double> resident;
    for (auto _ : state) {
        const double milliseconds = runOnce(program, nullptr);
        double peak = 0;
        // The second run, which reports peak memory, is excluded from the timing, so the pipe and
        // environment handling do not count.
        state.PauseTiming();
        const bool measured = runOnce(program, &peak) >= 0;
        state.ResumeTiming();
        if (milliseconds < 0 || !measured) {
            state.SkipWithError(("cannot run " + program).c_str());
            return;
        }
        times.push_back(milliseconds);
        // Converts kB to MB, so 20480 kB is recorded as 20.
        resident.push_back(peak / 1024.0);
    }
    state.counters["median_ms"] = median(times);
    state.counters["median_peak_rss_MB"] = median(resident);
}

}  // namespace

// 21 iterations is odd, so the median is a single middle run.
BENCHMARK_CAPTURE(startup, bare_cxx, "ml_startup_probe_bare")->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, platform_ml, "ml_startup_probe")->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, libtorch_linked, "ml_startup_probe_torch")->Iterations(21)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
