// Start-up time and resident memory of a program linking platform::ml (no model loaded) against the
// same program linked to LibTorch. Each run is a fresh process; medians over the runs are reported.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Run {
    double milliseconds;
    double residentMegabytes;
};

Run runOnce(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return {-1, -1};
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {elapsed, usage.ru_maxrss / 1024.0};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void startup(benchmark::State& state, const char* name) {
    const auto program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
    std::vector<double> times;
    std::vector<double> resident;
    for (auto _ : state) {
        const Run run = runOnce(program);
        if (run.milliseconds < 0) {
            state.SkipWithError(("cannot start " + program).c_str());
            return;
        }
        times.push_back(run.milliseconds);
        resident.push_back(run.residentMegabytes);
    }
    state.counters["median_ms"] = median(times);
    state.counters["median_rss_MB"] = median(resident);
}

}  // namespace

BENCHMARK_CAPTURE(startup, bare_cxx, "ml_startup_probe_bare")->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, platform_ml, "ml_startup_probe")->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(startup, libtorch_linked, "ml_startup_probe_torch")->Iterations(21)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
