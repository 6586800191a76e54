// Helpers shared by the benchmark programs: scratch folders, timing whole processes, memory figures,
// and the one line per comparison that scripts/bench gathers into its summary.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

// A scratch folder removed when the program ends.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::optional<double> statusMegabytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024.0;
    }
    return std::nullopt;
}

// Restarts the kernel's peak resident figure (VmHWM) at the current resident size.
inline bool resetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// Keeps this process, and every process it starts, on the core it runs on now: both sides of a
// single-thread comparison then get the same one core.
inline void pinToOneCore() {
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &one);
    sched_setaffinity(0, sizeof one, &one);
}

inline double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall and CPU seconds of one run; for a process timed with its peak sampled, its peak resident size.
struct RunTime {
    double wall = 0;
    double cpu = 0;
    double peakMiB = 0;
};

// Times a piece of work in this process.
template <typename Work>
RunTime timeInProcess(Work&& work) {
    const double cpu = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), processCpuSeconds() - cpu};
}

// Runs a program to its end with standard output and error discarded (or standard output sent to
// `output`); nullopt when it could not start or did not exit with 0. The CPU figure is the child's
// user and system time. With `samplePeak`, the child's own peak resident size is read every 20 ms
// while it runs (the kernel's figure at exit would count this process too, whose memory a spawned
// child shares until it starts its program); without, the wait adds no latency to short programs.
inline std::optional<RunTime> timeProcess(std::vector<std::string> words, const std::string& output = "/dev/null",
                                          bool samplePeak = false) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    RunTime run;
    if (samplePeak) {
        const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
        for (;;) {
            std::ifstream file(statusFile);
            std::string line;
            while (std::getline(file, line)) {
                if (line.rfind("VmHWM:", 0) == 0) run.peakMiB = std::max(run.peakMiB, std::atof(line.c_str() + 6) / 1024.0);
            }
            const pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid) break;
            if (done < 0) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } else if (wait4(pid, &status, 0, &usage) != pid) {
        return std::nullopt;
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline std::vector<double> walls(const std::vector<RunTime>& runs) {
    std::vector<double> out;
    for (const RunTime& run : runs) out.push_back(run.wall);
    return out;
}

inline std::vector<double> cpus(const std::vector<RunTime>& runs) {
    std::vector<double> out;
    for (const RunTime& run : runs) out.push_back(run.cpu);
    return out;
}

// Converts a text file line by line as a command-line peer does, writing the output in chunks of about
// 1 MB; `convert(line, out)` appends the output of one line.
template <typename Convert>
void convertLines(const std::string& input, const std::string& output, Convert&& convert) {
    std::ifstream in(input);
    std::FILE* sink = std::fopen(output.c_str(), "w");
    if (!sink) return;
    std::string line, out;
    out.reserve(1 << 20);
    while (std::getline(in, line)) {
        convert(line, out);
        if (out.size() > (1 << 20) - 4096) {
            std::fwrite(out.data(), 1, out.size(), sink);
            out.clear();
        }
    }
    std::fwrite(out.data(), 1, out.size(), sink);
    std::fclose(sink);
}

// Whether two files hold the same text, and some of it: a comparison only counts when both sides agree.
inline bool sameNonEmptyContents(const std::string& a, const std::string& b) {
    std::ifstream first(a), second(b);
    const std::string one{std::istreambuf_iterator<char>(first), {}}, other{std::istreambuf_iterator<char>(second), {}};
    return one == other && !one.empty();
}

// Number of runs on each side of a comparison: QUILLET_BENCH_RUNS, else the program's own default.
inline int runCount(int fallback) {
    const char* value = std::getenv("QUILLET_BENCH_RUNS");
    const int runs = value ? std::atoi(value) : 0;
    return runs > 0 ? runs : fallback;
}

// One comparison, as scripts/bench gathers it: the medians of both sides over the same number of
// runs, their ratio (ours over the peer's: below 1 is faster than the peer), and the peer's
// configuration. The CPU medians follow, since a busy machine stretches wall times.
inline void printRatio(const std::string& what, const std::vector<RunTime>& ours, const std::vector<RunTime>& peer,
                       const std::string& peerConfiguration) {
    if (ours.empty() || peer.empty()) {
        std::printf("ratio | %s | not measured | peer: %s\n", what.c_str(), peerConfiguration.c_str());
        return;
    }
    const double ourWall = median(walls(ours)), peerWall = median(walls(peer));
    const double ourCpu = median(cpus(ours)), peerCpu = median(cpus(peer));
    std::printf("ratio | %s | ours %.4g s, peer %.4g s, ours/peer %.3f | CPU ours %.4g s, peer %.4g s, ours/peer %.3f"
                " | medians of %zu and %zu runs | peer: %s\n",
                what.c_str(), ourWall, peerWall, peerWall > 0 ? ourWall / peerWall : 0.0, ourCpu, peerCpu,
                peerCpu > 0 ? ourCpu / peerCpu : 0.0, ours.size(), peer.size(), peerConfiguration.c_str());
    std::fflush(stdout);
}

}  // namespace bench
