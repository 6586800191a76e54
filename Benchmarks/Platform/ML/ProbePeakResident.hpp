#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

// A probe prints its own peak resident size (kB) when asked: measured from outside, a spawned child's
// peak includes the memory of the process that spawned it.
inline void reportPeakResident() {
    if (!std::getenv("QUILLET_PROBE_REPORT_RSS")) return;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) std::fputs(line + 6, stdout);
    }
    std::fclose(status);
}
