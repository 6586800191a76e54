#pragma once

#include <syslog.h>

#include <string>

#include "Support/TempDir.hpp"

// Captures every log line, info and debug included: the system log echoes to standard error while
// LOG_PERROR is set, and standard error is captured.
class LogCapture {
public:
    LogCapture() { openlog("speaker-tests", LOG_PERROR, LOG_USER); }
    ~LogCapture() { stopEcho(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string finish() {
        stopEcho();
        return capture_.finish();
    }

private:
    // closelog() keeps the options, so the echo is switched off explicitly.
    static void stopEcho() {
        openlog(nullptr, 0, LOG_USER);
        closelog();
    }

    quillet::test::CaptureFd capture_;
};
