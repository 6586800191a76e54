/*
 * Routes messages to the system log under a per-instance subsystem and category. The minimum level
 * and console mirroring live in one process-wide configuration behind a mutex. log copies that
 * configuration, drops messages below the level, emits the rest to the system log, and mirrors
 * warning and above to standard error with one write per line. The default subsystem is kept apart
 * without a lock and is read only when a logger is constructed.
 */
#include "Vocalith/Shared/AppLogger.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vocalith {
namespace {

struct SharedConfiguration {
    std::mutex lock;
    AppLogger::Configuration configuration;
};

// Created on first use and never freed, so loggers in static destructors still work.
SharedConfiguration& sharedConfiguration() {
    // Later changes seen by one logger are seen by all, because every instance reads this single
    // object.
    static auto* shared = new SharedConfiguration();
    return *shared;
}

std::string& defaultSubsystemStorage() {
    // Neither reads nor writes of this string take a lock, so it must be set before other threads
    // construct loggers.
    static auto* subsystem = new std::string("com.orvendel");
    return *subsystem;
}

platform::log::Type systemLogType(AppLogger::Level level) {
    using T = platform::log::Type;
    switch (level) {
        case AppLogger::Level::debug: return T::debug;
        case AppLogger::Level::info: return T::info;
        case AppLogger::Level::notice: return T::defaultType;
        // Warnings share the system log's error type with errors. Notice uses the default type.
        case AppLogger::Level::warning: return T::error;
        case AppLogger::Level::error: return T::error;
        case AppLogger::Level::fault: return T::fault;
    }
    return T::defaultType;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::levelFromRawValue(int rawValue) {
    // Only 0 to 5 map to a level, the enum's raw values.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

std::string_view AppLogger::consoleName(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::notice: return "NOTICE";
        case Level::warning: return "WARN";
        case Level::error: return "ERROR";
        case Level::fault: return "FAULT";
    }
    return "";
}

// The default subsystem is copied now, so later setDefaultSubsystem calls leave existing loggers
// unchanged.
AppLogger::AppLogger(std::string category) : AppLogger(defaultSubsystemStorage(), std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : osLogger_(std::move(subsystem), std::move(category)) {}

AppLogger::Level AppLogger::minimumLevel() {
    auto& shared = sharedConfiguration();
    std::lock_guard guard(shared.lock);
    return shared.configuration.minimumLevel;
}

void AppLogger::setMinimumLevel(Level level) {
    auto& shared = sharedConfiguration();
    std::lock_guard guard(shared.lock);
    shared.configuration.minimumLevel = level;
}

bool AppLogger::mirrorsToConsole() {
    auto& shared = sharedConfiguration();
    std::lock_guard guard(shared.lock);
    return shared.configuration.mirrorsToConsole;
}

void AppLogger::setMirrorsToConsole(bool mirrors) {
    auto& shared = sharedConfiguration();
    std::lock_guard guard(shared.lock);
    shared.configuration.mirrorsToConsole = mirrors;
}

std::string AppLogger::defaultSubsystem() { return defaultSubsystemStorage(); }

void AppLogger::setDefaultSubsystem(std::string subsystem) { defaultSubsystemStorage() = std::move(subsystem); }

void AppLogger::log(Level level, std::string_view message) const {
    Configuration configuration;
    {
        auto& shared = sharedConfiguration();
        std::lock_guard guard(shared.lock);
        // A snapshot under the lock gives filtering and mirroring one consistent view, and no lock
        // is held during output.
        configuration = shared.configuration;
    }
    // Uses the enum's numeric order: with minimum warning (3), info (1) is dropped.
    if (level < configuration.minimumLevel) return;

    const auto type = systemLogType(level);
    if (osLogger_.isEnabled(type)) osLogger_.emit(type, message);

    // Levels above notice (2), that is warning, error and fault, reach the console.
    if (configuration.mirrorsToConsole && static_cast<int>(level) > 2) {
        logToConsoleSynchronously(level, category(), message);
    }
}

void AppLogger::logToConsoleSynchronously(Level level, std::string_view category, std::string_view message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char time[32];
    // Local time with milliseconds, for example 09:05:03.042.
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));

    std::string line;
    // 40 bytes cover the brackets, the time, the level name and the fixed prefix.
    line.reserve(40 + category.size() + message.size());
    line.append("[").append(time).append("] [").append(consoleName(level)).append("] [Vocalith.");
    line.append(category).append("] ").append(message).append("\n");

    // One write call per line keeps concurrent callers from interleaving inside a line.
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            // An interrupted write is retried. A partial write continues from the bytes already
            // written.
            if (errno == EINTR) continue;
            // Dropped: standard output carries the engine's JSON lines, and a line there would break them.
            return;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace vocalith
