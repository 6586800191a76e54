#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Vocalith/Shared/AppLogger.hpp"

namespace vocalith {

// Describes the host in one log line and reports the process's resident memory.
class SystemInfo {
public:
    SystemInfo() = delete;

    // "<system> <version>, arch=<arch>, chip=<processor>, cores=<active>/<total>, mem=<size>, rosetta=<bool>"
    static std::string summary();
    // Logs "Host environment: " + summary() once per process, whichever logger asks first.
    static void logOnce(const AppLogger& logger);

    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    static std::optional<uint64_t> currentResidentMemoryBytes();
    static std::optional<uint64_t> peakResidentMemoryBytes();

    // The pieces of the summary, exposed for hosts and tests.
    static std::string architectureName();
    static std::string chipName();
    // 1024-based units: "512 bytes", "4 KB", "1.5 MB", "15.61 GB".
    static std::string formatByteCount(uint64_t bytes);
};

// Remembers that the host line has been logged.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    // True exactly once per instance: the caller that gets true logs.
    bool claim();

private:
    SystemInfoReporter() = default;
    std::mutex lock_;
    bool didLog_ = false;
};

}  // namespace vocalith
