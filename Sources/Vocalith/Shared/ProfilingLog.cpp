/*
 * Formats fixed-decimal numbers and writes profiling lines to standard error behind a process-wide
 * switch. The switch is held in a relaxed atomic because it orders no other data.
 */
#include "Vocalith/Shared/ProfilingLog.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vocalith {

std::string fixedDecimal(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

namespace {

std::atomic<bool> profileLogSwitch{false};

}  // namespace

void setEmitsProfileLog(bool emits) { profileLogSwitch.store(emits, std::memory_order_relaxed); }

bool emitsProfileLog() { return profileLogSwitch.load(std::memory_order_relaxed); }

void emitProfileLog(const std::string& line, const AppLogger& failureLogger) {
    if (!emitsProfileLog()) return;
    const std::string text = "[Profiling] " + line + "\n";
    // A short write and a failed flush both count as failure, and errno is read straight after
    // them.
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
        failureLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    }
}

}  // namespace vocalith
