/*
 * Reads host facts from uname, sysconf, /proc/cpuinfo, /etc/os-release and the process's /proc
 * status and statm files, and turns them into text and byte counts. A small key/value reader
 * serves the chip name, the distribution name and the peak memory. summary() joins them into one
 * line, which logOnce() logs only for the first caller to win the shared reporter's flag.
 */
#include "Vocalith/Shared/SystemInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"

namespace vocalith {
namespace {

std::string trim(const std::string& text) {
    // Leading quotes go as well as blanks, and the end also loses CR and LF, so a quoted value
    // with a trailing CR comes back bare; text of only blanks and quotes gives the empty string.
    const auto first = text.find_first_not_of(" \t\"");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\"\r\n");
    return text.substr(first, last - first + 1);
}

// The value of the first "key: value" (or key=value) line whose key matches.
std::optional<std::string> readKey(const std::string& file, const std::string& key, char separator) {
    std::ifstream in(file);
    std::string line;
    // A missing or unreadable file yields no line and so gives none; a matching key with an empty
    // value is passed over and the scan goes on.
    while (std::getline(in, line)) {
        const auto at = line.find(separator);
        if (at == std::string::npos) continue;
        if (trim(line.substr(0, at)) == key) {
            std::string value = trim(line.substr(at + 1));
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> statusKilobytes(pid_t task, const std::string& key) {
    const auto value = readKey("/proc/" + std::to_string(task) + "/status", key, ':');
    if (!value) return std::nullopt;
    unsigned long long kilobytes = 0;
    // %llu reads the leading number and stops at the unit, so "1234 kB" gives 1234 × 1024 =
    // 1263616 bytes.
    if (std::sscanf(value->c_str(), "%llu", &kilobytes) != 1) return std::nullopt;
    return static_cast<uint64_t>(kilobytes) * 1024;
}

}  // namespace

std::string SystemInfo::architectureName() {
    struct utsname name {};
    if (uname(&name) == 0 && name.machine[0] != '\0') return name.machine;
    return "unknown";
}

std::string SystemInfo::chipName() {
    // Each key scans the whole file in turn, so a "model name" line anywhere wins over a
    // "Hardware" line.
    for (const char* key : {"model name", "Hardware", "cpu model", "Model"}) {
        if (auto value = readKey("/proc/cpuinfo", key, ':')) return *value;
    }
    return "UnknownChip";
}

std::string SystemInfo::formatByteCount(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // Example: 1572864 bytes is 1536 KB, then 1.5 MB; EB is the last unit, so larger values stay
    // in EB.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // KB shows no decimals, MB one, larger units two; zeros are stripped only after a point, so
    // "10" keeps its zero while "4.0" becomes "4".
    const int digits = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    std::string number = text;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

std::string SystemInfo::summary() {
    struct utsname name {};
    const bool haveName = uname(&name) == 0;
    std::string system = haveName ? name.sysname : "Linux";
    // The kernel release, with the distribution's own name when it has one.
    std::string version = haveName ? name.release : "unknown";
    if (auto pretty = readKey("/etc/os-release", "PRETTY_NAME", '=')) version += " (" + *pretty + ")";

    // sysconf gives -1 on failure; the counts are clamped to 0 below and the memory falls back to
    // 0, written "0 bytes".
    const long active = sysconf(_SC_NPROCESSORS_ONLN);
    const long total = sysconf(_SC_NPROCESSORS_CONF);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uint64_t memory = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;

    std::ostringstream line;
    line << system << " " << version << ", arch=" << architectureName() << ", chip=" << chipName()
         << ", cores=" << std::max(active, 0L) << "/" << std::max(total, 0L) << ", mem=" << formatByteCount(memory)
         << ", rosetta=false";
    return line.str();
}

SystemInfoReporter& SystemInfoReporter::shared() {
    static auto* reporter = new SystemInfoReporter();
    return *reporter;
}

bool SystemInfoReporter::claim() {
    std::lock_guard guard(lock_);
    // Under the lock only the first caller sees didLog_ false, so concurrent callers log at most
    // one line.
    if (didLog_) return false;
    didLog_ = true;
    return true;
}

void SystemInfo::logOnce(const AppLogger& logger) {
    if (SystemInfoReporter::shared().claim()) logger.info("Host environment: " + summary());
}

std::optional<uint64_t> SystemInfo::currentResidentMemoryBytes() {
    const pid_t task = get_current_task_port();
    std::ifstream in("/proc/" + std::to_string(task) + "/statm");
    unsigned long long size = 0, resident = 0;
    // The second statm field is resident pages: 2500 pages × 4096 bytes = 10240000.
    if (!(in >> size >> resident)) return std::nullopt;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return std::nullopt;
    return static_cast<uint64_t>(resident) * static_cast<uint64_t>(pageSize);
}

std::optional<uint64_t> SystemInfo::peakResidentMemoryBytes() {
    return statusKilobytes(get_current_task_port(), "VmHWM");
}

}  // namespace vocalith
