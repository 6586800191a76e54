/*
 * Linux-only helpers for the benchmarks: a temporary folder tied to one object's lifetime, a
 * reader of the process's own `/proc/self/status` figures in megabytes, a reset of the kernel's
 * peak resident figure, and a wall-clock timer for a shell command.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace bench {

// A scratch folder removed when the program ends.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-bench-XXXXXX";
        // `mkdtemp` replaces the trailing XXXXXX in place, so the buffer must be writable; without
        // a folder no benchmark can run, hence the abort.
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::optional<double> statusMegabytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // A prefix match; the +1 skips the character after the key. For example, key "VmHWM" on
        // "VmHWM:   2048 kB" gives atof("   2048 kB") = 2048 kB, so 2.0 MB.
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

inline double wallSeconds(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    // -1 marks a nonzero exit status or a shell that could not run.
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
