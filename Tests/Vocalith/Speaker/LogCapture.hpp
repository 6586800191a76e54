#pragma once

#include <syslog.h>

#include <string>

#include "Support/TempDir.hpp"

// Captures every log line, info and debug included: the system log echoes to standard error while
// LOG_PERROR is set, and standard error is captured.
class LogCapture {
public:
    LogCapture() { openlog("speaker-tests", LOG_PERROR, LOG_USER); }
    ~LogCapture() { closelog(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string finish() {
        closelog();
        return capture_.finish();
    }

private:
    quillet::test::CaptureFd capture_;
};
